#pragma once

#include <QByteArray>
#include <memory>

// The card encoder, as the card loop and Read Card use it. The program's
// port calls the card encoder library (libcrelox.so, EncoderLibraryPort in
// client/encoderlibrary.h); tests put one of their own in its place (a
// failing one, say).
class EncoderPort
{
public:
    // What ReadCard found: its status byte and the buffer's text.
    struct Read
    {
        unsigned char status = 1; // 0 card with data, 7 blank card, 1 no card, others errors
        QByteArray text;          // "room|check-in|check-out|card number"
    };

    virtual ~EncoderPort() = default;
    virtual void open() = 0;
    virtual void close() = 0;
    virtual Read read() = 0;
    // Writes the card; gives the text the library leaves (the card number).
    virtual QByteArray issue(const QByteArray &room, const QByteArray &begin, const QByteArray &end) = 0;
    virtual void cancel() = 0;
    virtual void beep() = 0;
};
