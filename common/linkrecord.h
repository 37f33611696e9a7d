#pragma once

// Link records as the HMS link protocol defines them: a record text in a frame
// of control bytes (STX, text, ETX, one checksum byte), or a lone control byte.
//
// Everything here works on bytes. Texts pass through unchanged: nothing is
// converted to or from any character encoding.

#include <QByteArray>
#include <QByteArrayList>
#include <QDateTime>
#include <optional>

namespace Link {

inline constexpr char STX = 0x02;
inline constexpr char ETX = 0x03;
inline constexpr char ENQ = 0x05;
inline constexpr char ACK = 0x06;
inline constexpr char NAK = 0x15;

// XOR of every byte of the record text, then XOR 0x03 (the ETX).
char Checksum(const QByteArray &recordText);

// STX + text + ETX + Checksum(text): always three bytes longer than the text.
QByteArray Frame(const QByteArray &recordText);

// Splits at every separator. An empty text gives no items; the part after the
// last separator is an item only when it is not empty.
QByteArrayList SplitItems(const QByteArray &text, char separator = '|');

// The last two of the first four bytes of the first item, ASCII-upper-cased.
// No items: no record type.
std::optional<QByteArray> RecordTypeOf(const QByteArrayList &items);

// Looks at every item after the first; an item matches when its first two
// bytes, upper-cased, equal `id`. The last match wins; its value is the rest of
// the item up to an ETX, with trailing bytes <= 0x20 removed. No match gives
// an empty value.
QByteArray FieldValue(const QByteArrayList &items, const QByteArray &id);

// A received record as it is handed on: without what stands before its text
// (STX), and with its ETX and check byte as they were received, right or
// wrong. Where it came without them, or ended with a check byte of 0x20 or
// below that trimming would remove, ETX and the checksum are added: every
// text handed on ends the same, so the receiver can tell where one ends and
// the next begins.
QByteArray Terminated(const QByteArray &received);

// Removes every leading and trailing byte of value 0x20 or below.
QByteArray TrimControls(const QByteArray &text);

// "DA" + yymmdd and "TI" + hhmmss of the given local time.
QByteArray DateField(const QDateTime &when);
QByteArray TimeField(const QDateTime &when);

// The link records the server builds. DA and TI are taken from `when`.
QByteArray LinkStartText(const QDateTime &when);       // LS|DA..|TI..|
QByteArray LinkDescriptionText(const QDateTime &when); // LD|DA..|TI..|V#1.00|IFDL|
QByteArray LinkAliveText(const QDateTime &when);       // LA|DA..|TI..|
QByteArray LinkEndText(const QDateTime &when);         // LE|DA..|TI..|

// 14-digit local time stamp "yyyyMMddhhmmss" of log keys and memo lines.
QByteArray TimeStamp(const QDateTime &when);

} // namespace Link
