#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QString>
#include <optional>

// What the issue client writes onto a card for a key request.
struct CardData
{
    QByteArray room;  // RN
    QByteArray begin; // GA + TI (TI "000001" when empty; its colons kept)
    QByteArray end;   // GD + DT (DT "130000" when empty, its first ":" removed)
};

// The issue client's field rule: a field is an item that starts with its
// two-character id (upper case, after the item's blanks and control bytes
// are trimmed from both ends); its value is the trimmed item less the id.
// Of the items after the first, the last one that starts with an id sets
// that field. A value ends at ETX. An id elsewhere in an item (a guest named
// MARTIN or BERNARD) sets nothing.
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
// junk when it is no KR or KD, or when one of its fields RN, GA, TI, GD, DT
// holds a control byte (NUL included): a value is never cut short, since a
// card for another room is the worst outcome there is. A key request is also
// junk when its values are not what the encoder accepts: the room 1 to 16
// letters, digits or "-"; GA and GD empty or a date of the calendar as
// yymmdd; TI and DT empty or a time of the day as hhmm, hhmmss, hh:mm or
// hh:mm:ss; and, when both dates are given, a check-out before the check-in.
struct Judgement
{
    std::optional<KeyMessage> message;
    QString junk; // why it is junk, when it is
};
Judgement JudgeKeyMessage(const std::optional<QByteArray> &text);
