#pragma once

#include "common/recordsplitter.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

class QIODevice;

// Reads a connection and hands on one complete link record at a time.
// It owns the connection's receive buffer and the quiet-time timer of the
// splitter; the handlers above it see records, never partial bytes. What the
// splitter drops is logged as a warning, named after `what`.
class RecordReader : public QObject
{
    Q_OBJECT
public:
    explicit RecordReader(QIODevice *device, QObject *parent = nullptr,
                          RecordSplitter::Start start = RecordSplitter::Start::AtStx,
                          QString what = QStringLiteral("link"));

    // Drops whatever is held (the connection was closed or replaced).
    void reset();

    // While paused nothing more is read: what arrives stays with the
    // connection (and, once its read buffer is full, with the sender).
    void setPaused(bool paused);

Q_SIGNALS:
    // All bytes of one read, as they arrived.
    void bytesRead(const QByteArray &bytes);
    // One complete record (or control unit, or other text) of the stream.
    void record(const QByteArray &bytes);

private:
    void readAvailable();
    void quiet();
    void hand(const QByteArrayList &units);

    QIODevice *m_device;
    RecordSplitter m_splitter;
    RecordSplitter::Start m_startMode;
    QString m_what;
    bool m_paused = false;
    QTimer m_quiet;
    QElapsedTimer m_lastRead; // when the bytes held arrived
};
