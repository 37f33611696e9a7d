/*
 * Logs refusals of peers at most once a minute per address, keeping in a hash when each address
 * was last told. Addresses differ by their exact text.
 */
#include "common/refusalnotice.h"

#include <QDateTime>

namespace
{
constexpr qint64 TellEveryMs = 60 * 1000;
constexpr qsizetype MostAddresses = 4096;
} // namespace

RefusalNotice::RefusalNotice(const QLoggingCategory &category, QString refused)
    : m_category(category), m_refused(std::move(refused))
{
}

void RefusalNotice::tell(const QString &address, const QString &why)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    auto it = m_toldAtMs.find(address);
    // A repeat within the minute is silent: told at 0 s, a refusal at 30 s says nothing, one at 61
    // s is told again.
    if (it != m_toldAtMs.end() && now - *it < TellEveryMs)
        return;
    // Past 4096 addresses the whole record is forgotten, so each address may be told once more at
    // once.
    if (m_toldAtMs.size() > MostAddresses) // a flood of addresses: start afresh
        m_toldAtMs.clear();
    m_toldAtMs.insert(address, now);
    qCWarning(m_category, "%s %s: %s (said once a minute per address)", qPrintable(m_refused),
              qPrintable(address), qPrintable(why));
}
