#pragma once

#include <QByteArray>
#include <QByteArrayList>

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
// one item can set several fields.
CardData CardDataOf(const QByteArrayList &items);
