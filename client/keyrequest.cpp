/*
 * Turns a key request's items into card data. Each item after the first is cut at its first ETX,
 * and the last matching item wins for each field; empty ti and dt then take their defaults before
 * begin and end are joined.
 */
#include "keyrequest.h"

#include "linkrecord.h"

CardData CardDataOf(const QByteArrayList &items)
{
    QByteArray rn, ga, ti, gd, dt;
    const std::pair<const char *, QByteArray *> fields[] = {
        {"RN", &rn}, {"GA", &ga}, {"TI", &ti}, {"GD", &gd}, {"DT", &dt}};
    for (qsizetype i = 1; i < items.size(); ++i) {
        // A value ends at ETX: the check byte after it is no part of the card.
        const qsizetype etx = items.at(i).indexOf(Link::ETX);
        const QByteArray item = etx < 0 ? items.at(i) : items.at(i).left(etx);
        for (const auto &[id, value] : fields) {
            if (item.contains(id))
                *value = Link::TrimControls(item).mid(2);
        }
    }
    if (ti.isEmpty())
        ti = "000001";
    if (dt.isEmpty())
        dt = "130000";
    // Only the first colon goes: dt "12:30:00" becomes "1230:00".
    const qsizetype colon = dt.indexOf(':');
    if (colon >= 0)
        dt.remove(colon, 1);
    return CardData{rn, ga + ti, gd + dt};
}
