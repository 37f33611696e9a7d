#include "client/core/keymessage.h"

#include "common/linkrecord.h"

#include <algorithm>
#include <array>

namespace {

constexpr const char *FieldIds[] = {"RN", "GA", "TI", "GD", "DT"};
enum Field { RN, GA, TI, GD, DT, FieldCount };

// The item as the field rule sees it: up to its ETX.
QByteArray valueItem(const QByteArray &item)
{
    const qsizetype etx = item.indexOf(Link::ETX);
    return etx < 0 ? item : item.left(etx);
}

// For each field, the item that set it (the last one that holds its id).
std::array<std::optional<QByteArray>, FieldCount> fieldItems(const QByteArrayList &items)
{
    std::array<std::optional<QByteArray>, FieldCount> found;
    for (qsizetype i = 1; i < items.size(); ++i) {
        const QByteArray item = valueItem(items.at(i));
        for (int f = 0; f < FieldCount; ++f) {
            if (item.contains(FieldIds[f]))
                found[f] = item;
        }
    }
    return found;
}

bool hasControlByte(const QByteArray &bytes)
{
    return std::any_of(bytes.cbegin(), bytes.cend(), [](char c) { return uchar(c) < 0x20 || uchar(c) == 0x7f; });
}

// A value of digits, empty or of one of the lengths given.
struct DigitRule
{
    Field field;
    qsizetype lengths[2];
};

bool digits(const QByteArray &value, const qsizetype (&lengths)[2])
{
    const bool length = value.isEmpty() || value.size() == lengths[0] || value.size() == lengths[1];
    return length && std::all_of(value.cbegin(), value.cend(), [](char c) { return c >= '0' && c <= '9'; });
}

bool roomNumber(const QByteArray &value)
{
    return value.size() >= 1 && value.size() <= 16 && std::all_of(value.cbegin(), value.cend(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
           });
}

// The value of a field as the field rule takes it from its item.
QByteArray valueOf(const std::optional<QByteArray> &item)
{
    return item ? Link::TrimControls(*item).mid(2) : QByteArray();
}

} // namespace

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
        if (found[f] && hasControlByte(*found[f]))
            return {std::nullopt, QStringLiteral("its %1 holds a control byte").arg(QLatin1String(FieldIds[f]))};
    }
    if (type == "KD")
        return {KeyMessage{KeyMessage::Kind::KeyDelete, {}}, {}};

    const QByteArray room = valueOf(found[RN]);
    if (!roomNumber(room))
        return {std::nullopt, QStringLiteral("its room number \"%1\" is not 1 to 16 letters, digits or \"-\"")
                                  .arg(QString::fromLatin1(room.left(40)))};
    constexpr DigitRule rules[] = {{GA, {6, 6}}, {TI, {4, 6}}, {GD, {6, 6}}, {DT, {4, 6}}};
    for (const auto &[field, lengths] : rules) {
        QByteArray value = valueOf(found[field]);
        if (field == DT && value.indexOf(':') >= 0)
            value.remove(value.indexOf(':'), 1);
        if (!digits(value, lengths))
            return {std::nullopt, QStringLiteral("its %1 \"%2\" is not what the encoder takes")
                                      .arg(QLatin1String(FieldIds[field]), QString::fromLatin1(value.left(40)))};
    }
    return {KeyMessage{KeyMessage::Kind::KeyRequest, CardDataOf(items)}, {}};
}
