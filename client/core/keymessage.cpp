/*
 * Judges a stored key message and derives what goes on its card. The text is split into items, and
 * fieldItems picks, for each of RN, GA, TI, GD and DT, the last item after the first that starts
 * with that field's id. JudgeKeyMessage checks the record type, control bytes, room, dates, times
 * and their order on those picks, and only for an accepted KR does CardDataOf build the card from
 * the same items.
 */
#include "client/core/keymessage.h"

#include "common/linkrecord.h"

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <algorithm>
#include <array>

namespace {

// Kept in the order of Field: FieldIds[f] is the id of field f, so the two lists must change
// together.
constexpr const char *FieldIds[] = {"RN", "GA", "TI", "GD", "DT"};
enum Field { RN, GA, TI, GD, DT, FieldCount };

// The item as the field rule sees it: up to its ETX, trimmed.
QByteArray fieldItem(const QByteArray &item)
{
    // Bytes from the first ETX on are dropped before the trim; an item with no ETX is taken whole.
    const qsizetype etx = item.indexOf(Link::ETX);
    return Link::TrimControls(etx < 0 ? item : item.left(etx));
}

// For each field, the item that set it (the last one that starts with its
// id), trimmed.
std::array<std::optional<QByteArray>, FieldCount> fieldItems(const QByteArrayList &items)
{
    std::array<std::optional<QByteArray>, FieldCount> found;
    // Index 0 is skipped, and a later match overwrites an earlier one, so the last item wins;
    // since the ids are distinct two-byte prefixes, one item sets at most one field.
    for (qsizetype i = 1; i < items.size(); ++i) {
        const QByteArray item = fieldItem(items.at(i));
        for (int f = 0; f < FieldCount; ++f) {
            if (item.startsWith(FieldIds[f]))
                found[f] = item;
        }
    }
    return found;
}

bool hasControlByte(const QByteArray &bytes)
{
    // Runs on the trimmed item, so only control bytes inside it count; DEL counts, bytes above
    // 0x7f do not.
    return std::any_of(bytes.cbegin(), bytes.cend(), [](char c) { return uchar(c) < 0x20 || uchar(c) == 0x7f; });
}

bool allDigits(const QByteArray &value)
{
    return std::all_of(value.cbegin(), value.cend(), [](char c) { return c >= '0' && c <= '9'; });
}

bool roomNumber(const QByteArray &value)
{
    return value.size() >= 1 && value.size() <= 16 && std::all_of(value.cbegin(), value.cend(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
           });
}

// A date of the calendar as yymmdd (the years 2000 to 2099).
std::optional<QDate> dateOf(const QByteArray &value)
{
    // Size and digits are checked first, so toInt never meets a sign or blank; QDate then refuses
    // impossible days: "240229" is 2024-02-29, "230229" gives nothing.
    if (value.size() != 6 || !allDigits(value))
        return std::nullopt;
    const QDate date(2000 + value.left(2).toInt(), value.mid(2, 2).toInt(), value.mid(4, 2).toInt());
    return date.isValid() ? std::optional<QDate>(date) : std::nullopt;
}

// A time of the day as hhmm, hhmmss, hh:mm or hh:mm:ss.
std::optional<QTime> timeOf(const QByteArray &value)
{
    QByteArray plain;
    // The colon forms are reduced to plain digits ("12:30" becomes "1230", "12:30:45" becomes
    // "123045"), and any other length, such as 7, is refused; QTime then refuses out-of-range
    // values such as "2460".
    switch (value.size()) {
    case 4:
    case 6: plain = value; break;
    case 5:
        if (value.at(2) != ':')
            return std::nullopt;
        plain = value.left(2) + value.mid(3);
        break;
    case 8:
        if (value.at(2) != ':' || value.at(5) != ':')
            return std::nullopt;
        plain = value.left(2) + value.mid(3, 2) + value.mid(6);
        break;
    default: return std::nullopt;
    }
    if (!allDigits(plain))
        return std::nullopt;
    const QTime time(plain.left(2).toInt(), plain.mid(2, 2).toInt(), plain.size() == 6 ? plain.mid(4).toInt() : 0);
    return time.isValid() ? std::optional<QTime>(time) : std::nullopt;
}

// The value of a field as the field rule takes it from its item.
QByteArray valueOf(const std::optional<QByteArray> &item) { return item ? item->mid(2) : QByteArray(); }

QString shown(const QByteArray &value) { return QString::fromLatin1(value.left(40)); }

} // namespace

// Nothing is checked here; callers judge the text first. With GD "240316" and DT "11:00" the end
// is "2403161100".
CardData CardDataOf(const QByteArrayList &items)
{
    const auto found = fieldItems(items);
    QByteArray ti = valueOf(found[TI]);
    QByteArray dt = valueOf(found[DT]);
    if (ti.isEmpty())
        ti = "000001";
    if (dt.isEmpty())
        dt = "130000";
    const qsizetype colon = dt.indexOf(':');
    if (colon >= 0)
        dt.remove(colon, 1);
    return CardData{valueOf(found[RN]), valueOf(found[GA]) + ti, valueOf(found[GD]) + dt};
}

Judgement JudgeKeyMessage(const std::optional<QByteArray> &text)
{
    if (!text)
        return {std::nullopt, QStringLiteral("it has no text")};
    const QByteArrayList items = Link::SplitItems(*text);
    if (items.isEmpty())
        return {std::nullopt, QStringLiteral("it is empty")};
    const QByteArray type = Link::RecordTypeOf(items).value_or(QByteArray());
    if (type != "KR" && type != "KD")
        return {std::nullopt, QStringLiteral("it is neither a key request nor a key delete")};
    const auto found = fieldItems(items);
    for (int f = 0; f < FieldCount; ++f) {
        // This comes before the KD case, so a key delete with a control byte in any of the five
        // fields is junk as well.
        if (found[f] && hasControlByte(*found[f]))
            return {std::nullopt, QStringLiteral("its %1 holds a control byte").arg(QLatin1String(FieldIds[f]))};
    }
    if (type == "KD")
        return {KeyMessage{KeyMessage::Kind::KeyDelete, {}}, {}};

    const QByteArray room = valueOf(found[RN]);
    if (!roomNumber(room))
        return {std::nullopt,
                QStringLiteral("its room number \"%1\" is not 1 to 16 letters, digits or \"-\"").arg(shown(room))};
    std::optional<QDate> dates[2];
    std::optional<QTime> times[2];
    const Field dateFields[2] = {GA, GD}, timeFields[2] = {TI, DT};
    for (int i = 0; i < 2; ++i) {
        const QByteArray date = valueOf(found[dateFields[i]]);
        dates[i] = dateOf(date);
        if (!date.isEmpty() && !dates[i])
            return {std::nullopt, QStringLiteral("its %1 \"%2\" is no date (yymmdd)")
                                      .arg(QLatin1String(FieldIds[dateFields[i]]), shown(date))};
        const QByteArray time = valueOf(found[timeFields[i]]);
        // An empty TI counts as 00:00:01 and an empty DT as 13:00:00, matching what CardDataOf
        // writes; a given time must parse. An empty date passes and leaves dates[i] empty.
        times[i] = time.isEmpty() ? QTime(i == 0 ? 0 : 13, 0, i == 0 ? 1 : 0) : timeOf(time);
        if (!times[i])
            return {std::nullopt, QStringLiteral("its %1 \"%2\" is no time of the day (hhmm, hhmmss, hh:mm or hh:mm:ss)")
                                      .arg(QLatin1String(FieldIds[timeFields[i]]), shown(time))};
    }
    // GA 240315 with TI 1400 and GD 240315 with no DT gives check-out 13:00 before check-in 14:00,
    // so the message is junk. UTC keeps any local clock shift out of the comparison.
    if (dates[0] && dates[1] && QDateTime(*dates[1], *times[1], Qt::UTC) < QDateTime(*dates[0], *times[0], Qt::UTC))
        return {std::nullopt, QStringLiteral("its check-out (GD %1, DT %2) is before its check-in (GA %3, TI %4)")
                                  .arg(dates[1]->toString(Qt::ISODate), times[1]->toString(Qt::ISODate),
                                       dates[0]->toString(Qt::ISODate), times[0]->toString(Qt::ISODate))};
    return {KeyMessage{KeyMessage::Kind::KeyRequest, CardDataOf(items)}, {}};
}
