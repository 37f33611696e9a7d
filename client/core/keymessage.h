#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QString>
#include <optional>

// What the issue client writes onto a card for a key request.
struct CardData
{
    QByteArray room;  // RN
    QByteArray begin; // GA + TI (TI "000001" when empty)
    QByteArray end;   // GD + DT (DT "130000" when empty, its first ":" removed)
};

// The issue client's own field rule: for each item after the first and each
// id in the order RN, GA, TI, GD, DT, an item that holds the id anywhere
// (upper and lower case told apart) sets that field to the item, trimmed of
// blanks and control bytes, less its first two bytes. Later items win, and
// one item can set several fields. A value ends at ETX.
CardData CardDataOf(const QByteArrayList &items);

// A stored key message judged before it may cost a card.
struct KeyMessage
{
    enum class Kind {
        KeyRequest, // KR: a card is made
        KeyDelete,  // KD: the card laid on is cancelled
    };
    Kind kind = Kind::KeyRequest;
    CardData card; // the key request's card; empty for a key delete
};

// Why a message cannot be performed, or the key message it is. A message is
// junk when it is no KR or KD, or when a field that the field rule takes
// from it (RN, GA, TI, GD, DT) holds a control byte (NUL included): a value
// is never cut short, since a card for another room is the worst outcome
// there is. A key request is also junk when its values are not what the
// encoder accepts: the room 1 to 16 letters, digits or "-"; GA and GD empty
// or six digits (yymmdd); TI and DT (less its first ":") empty or four or six
// digits (hhmm, hhmmss).
struct Judgement
{
    std::optional<KeyMessage> message;
    QString junk; // why it is junk, when it is
};
Judgement JudgeKeyMessage(const std::optional<QByteArray> &text);
