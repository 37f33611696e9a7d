#include "server/core/statusbook.h"

#include <algorithm>

StatusBook::StatusBook() : m_started(QDateTime::currentDateTime()), m_linkSince(m_started) {}

void StatusBook::requestAnswered(Request request)
{
    const auto count = std::find_if(m_counts.begin(), m_counts.end(), [&request](const Count &c) {
        return c.type == request.type && c.answer == request.answer;
    });
    if (count != m_counts.end())
        ++count->count;
    else if (m_counts.size() < 64) // answers come from a few fixed texts
        m_counts.push_back({request.type, request.answer, 1});

    const double seconds = double(request.micros) / 1e6;
    for (size_t i = 0; i < Bounds.size(); ++i) {
        if (seconds <= Bounds[i])
            ++m_buckets[i];
    }
    ++m_answered;
    m_answerSeconds += seconds;

    const qint64 minute = request.atMs / 60000;
    Minute &slot = m_minutes[size_t(minute % Minutes)];
    if (slot.minute != minute)
        slot = {minute, 0, 0};
    ++(request.ok ? slot.ok : slot.failed);

    m_last.push_back(std::move(request));
    if (m_last.size() > size_t(LastRequests))
        m_last.pop_front();
}

void StatusBook::linkChanged(bool up)
{
    if (up == m_linkUp)
        return;
    m_linkUp = up;
    m_linkSince = QDateTime::currentDateTime();
}

void StatusBook::databaseWritten(bool ok, const QString &error)
{
    m_databaseWritten = true;
    m_databaseOk = ok;
    m_databaseError = ok ? QString() : error;
    if (!ok)
        ++m_databaseErrors;
}

void StatusBook::databaseConnected(bool ok, const QString &error)
{
    if (!ok)
        ++m_databaseErrors;
    if (m_databaseWritten && !ok)
        return; // the last write said more
    m_databaseOk = ok;
    m_databaseError = ok ? QString() : error;
}

std::array<StatusBook::Minute, StatusBook::Minutes> StatusBook::lastHour(const QDateTime &now) const
{
    std::array<Minute, Minutes> hour{};
    const qint64 last = now.toSecsSinceEpoch() / 60;
    for (int i = 0; i < Minutes; ++i) {
        const qint64 minute = last - (Minutes - 1) + i;
        const Minute &slot = m_minutes[size_t(minute % Minutes)];
        hour[size_t(i)] = slot.minute == minute ? slot : Minute{minute, 0, 0};
    }
    return hour;
}
