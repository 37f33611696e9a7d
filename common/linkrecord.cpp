/*
 * Builds and takes apart link record texts, as bytes. Incoming texts go through TrimControls or
 * Terminated; SplitItems cuts them at '|', and RecordTypeOf and FieldValue read the items.
 * Outgoing records come from the stamped *Text functions and are wrapped by Frame with their
 * Checksum.
 */
#include "common/linkrecord.h"

namespace Link {

char Checksum(const QByteArray &recordText)
{
    char sum = 0;
    for (char c : recordText)
        sum ^= c;
    // For example, text "LA" gives 0x4C ^ 0x41 = 0x0D, then ^ 0x03 = 0x0E. An empty text gives
    // 0x03.
    return char(sum ^ ETX);
}

QByteArray Frame(const QByteArray &recordText)
{
    QByteArray framed;
    framed.reserve(recordText.size() + 3);
    framed += STX;
    framed += recordText;
    framed += ETX;
    framed += Checksum(recordText);
    return framed;
}

QByteArrayList SplitItems(const QByteArray &text, char separator)
{
    QByteArrayList items;
    qsizetype start = 0;
    for (;;) {
        const qsizetype at = text.indexOf(separator, start);
        if (at < 0)
            break;
        items.append(text.mid(start, at - start));
        start = at + 1;
    }
    // For example, "a||b|" gives "a", "", "b": an empty item in the middle is kept, an empty one
    // at the end is not.
    if (start < text.size())
        items.append(text.mid(start));
    return items;
}

static char asciiUpper(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

std::optional<QByteArray> RecordTypeOf(const QByteArrayList &items)
{
    if (items.isEmpty())
        return std::nullopt;
    // A first item of "kr" gives "KR". A first item of one byte gives a one-byte type, which no
    // two-byte type matches.
    QByteArray head = items.first().left(4);
    for (char &c : head)
        c = asciiUpper(c);
    return head.right(2);
}

QByteArray FieldValue(const QByteArrayList &items, const QByteArray &id)
{
    QByteArray value;
    for (qsizetype i = 1; i < items.size(); ++i) {
        const QByteArray &item = items.at(i);
        if (item.size() < id.size())
            continue;
        bool match = true;
        for (qsizetype k = 0; k < id.size(); ++k) {
            // Only the item is upper-cased, so `id` must be given in upper case to match.
            if (asciiUpper(item.at(k)) != id.at(k)) {
                match = false;
                break;
            }
        }
        if (!match)
            continue;
        qsizetype end = item.indexOf(ETX, id.size()); // a value ends at ETX
        if (end < 0)
            end = item.size();
        // Trimming stops at the id, so "G#  " gives an empty value and "G#12 " gives "12".
        while (end > id.size() && quint8(item.at(end - 1)) <= 0x20)
            --end;
        value = item.mid(id.size(), end - id.size());
    }
    return value;
}

QByteArray Terminated(const QByteArray &received)
{
    qsizetype begin = 0;
    // STX is 0x02, so it is dropped together with any leading blanks.
    while (begin < received.size() && quint8(received.at(begin)) <= 0x20)
        ++begin;
    const QByteArray text = received.mid(begin);
    const qsizetype n = text.size();
    // When the byte before the last is ETX, ETX and a check byte arrived, and both are kept
    // unchecked.
    if (n >= 2 && text.at(n - 2) == ETX)
        return text; // ETX and the check byte as received
    if (n >= 1 && text.at(n - 1) == ETX)
        return text + Checksum(text.left(n - 1));
    // TrimControls also strips an ETX, and a check byte of 0x20 or below, when blanks follow them,
    // so both are made again here. For example, "LA|" becomes "LA|" + ETX + its checksum.
    const QByteArray trimmed = TrimControls(text);
    return trimmed + ETX + Checksum(trimmed);
}

QByteArray TrimControls(const QByteArray &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && quint8(text.at(begin)) <= 0x20)
        ++begin;
    while (end > begin && quint8(text.at(end - 1)) <= 0x20)
        --end;
    return text.mid(begin, end - begin);
}

QByteArray DateField(const QDateTime &when)
{
    return "DA" + when.toString(QStringLiteral("yyMMdd")).toLatin1();
}

QByteArray TimeField(const QDateTime &when)
{
    return "TI" + when.toString(QStringLiteral("HHmmss")).toLatin1();
}

static QByteArray stampedRecord(const char *type, const QDateTime &when)
{
    return QByteArray(type) + '|' + DateField(when) + '|' + TimeField(when) + '|';
}

QByteArray LinkStartText(const QDateTime &when) { return stampedRecord("LS", when); }
QByteArray LinkAliveText(const QDateTime &when) { return stampedRecord("LA", when); }
QByteArray LinkEndText(const QDateTime &when) { return stampedRecord("LE", when); }

QByteArray LinkDescriptionText(const QDateTime &when)
{
    return stampedRecord("LD", when) + "V#1.00|IFDL|";
}

QByteArray TimeStamp(const QDateTime &when)
{
    return when.toString(QStringLiteral("yyyyMMddHHmmss")).toLatin1();
}

} // namespace Link
