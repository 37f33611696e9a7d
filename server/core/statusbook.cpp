/*
 * Each requestAnswered call updates the counters, the histogram, the minute ring and the
 * last-requests ring in place; the read methods rebuild their answers from these without changing
 * them. The day counters and the minute buckets are reset lazily, when a call finds a new day or a
 * slot that holds another minute, so no timer is needed.
 */
#include "server/core/statusbook.h"

#include <algorithm>

StatusBook::StatusBook() : m_started(QDateTime::currentDateTime()), m_linkSince(m_started) {}

void StatusBook::requestAnswered(const Request &request)
{
    const QDate day = QDate::currentDate();
    // The day counters start over with the first answer of a new local day; until then the getters
    // below return 0 for a stale day.
    if (day != m_today) {
        m_today = day;
        m_answeredToday = m_failedToday = 0;
    }
    ++m_answeredToday;
    if (!request.ok)
        ++m_failedToday;
    const auto count = std::find_if(m_counts.begin(), m_counts.end(), [&request](const Count &c) {
        return c.type == request.type && c.answer == request.answer;
    });
    // Past 64 pairs a new (type, answer) pair is not counted in the table, though it still counts
    // everywhere else.
    if (count != m_counts.end())
        ++count->count;
    else if (m_counts.size() < 64) // answers come from a few fixed texts
        m_counts.push_back({request.type, request.answer, 1});

    const double seconds = double(request.micros) / 1e6;
    // Buckets are cumulative: a 3 ms answer counts in every bucket from 0.005 up, not in 0.0025 or
    // below.
    for (size_t i = 0; i < Bounds.size(); ++i) {
        if (seconds <= Bounds[i])
            ++m_buckets[i];
    }
    ++m_answered;
    m_answerSeconds += seconds;

    const qint64 minute = request.atMs / 60000;
    // The slot is the minute modulo 60, e.g. minutes 1000 and 1060 share slot 40, so a slot
    // holding another minute is cleared before counting.
    Minute &bucket = m_minutes[size_t(minute % Minutes)];
    if (bucket.minute != minute)
        bucket = {minute, 0, 0};
    ++(request.ok ? bucket.ok : bucket.failed);

    Slot &slot = m_slots[size_t(m_nextSlot)];
    slot.atMs = request.atMs;
    slot.type.set(request.type);
    slot.gn.set(request.gn);
    slot.room.set(request.room);
    slot.ws.set(request.ws);
    slot.kc.set(request.kc);
    slot.answer.set(request.answer);
    // Each value is cut at its field's size, e.g. a kc of 40 bytes keeps its first 32.
    slot.computer.set(request.computer.toUtf8());
    slot.ok = request.ok;
    slot.micros = request.micros;
    slot.rowId = request.rowId;
    slot.cause.set(request.cause.toUtf8());
    m_nextSlot = (m_nextSlot + 1) % LastRequests;
    // m_usedSlots stops at 50 while m_nextSlot wraps, so once the ring is full the oldest slot is
    // the next one overwritten.
    m_usedSlots = std::min(m_usedSlots + 1, LastRequests);
}

QList<StatusBook::Request> StatusBook::lastRequests() const
{
    QList<Request> out;
    out.reserve(m_usedSlots);
    for (int i = 0; i < m_usedSlots; ++i) {
        // Oldest first: with 50 used and m_nextSlot 7, i = 0 reads (7 - 50 + 0 + 50) % 50 = 7;
        // with 3 used and m_nextSlot 3 it reads 0; adding LastRequests keeps the index from going
        // negative.
        const Slot &s =
            m_slots[size_t((m_nextSlot - m_usedSlots + i + LastRequests) % LastRequests)];
        out.append({s.atMs, s.type.get(), s.gn.get(), s.room.get(), s.ws.get(), s.kc.get(),
                    QString::fromUtf8(s.computer.get()), s.answer.get(), s.ok, s.micros, s.rowId,
                    QString::fromUtf8(s.cause.get())});
    }
    return out;
}

void StatusBook::linkChanged(bool up)
{
    // A repeated report of the same state leaves linkSince at the moment of the change.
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
    // After any write, a failed connect is still counted but leaves the last write's state and
    // error shown; a successful connect replaces them.
    if (m_databaseWritten && !ok)
        return; // the last write said more
    m_databaseOk = ok;
    m_databaseError = ok ? QString() : error;
}

void StatusBook::lockTried(const QString &error)
{
    // A failed try is counted once per outage, not once a second.
    if (!error.isEmpty() && m_databaseOk)
        ++m_databaseErrors;
    // Any answer, also one where the other server holds the lock, marks the database reachable and
    // clears the error.
    m_databaseOk = error.isEmpty();
    m_databaseError = error;
}

std::array<StatusBook::Minute, StatusBook::Minutes> StatusBook::lastHour(const QDateTime &now) const
{
    std::array<Minute, Minutes> hour{};
    // The current minute is the last of the 60, e.g. minute 1000 gives 941 to 1000; a slot whose
    // stored minute differs counts as an empty minute.
    const qint64 last = now.toSecsSinceEpoch() / 60;
    for (int i = 0; i < Minutes; ++i) {
        const qint64 minute = last - (Minutes - 1) + i;
        const Minute &slot = m_minutes[size_t(minute % Minutes)];
        hour[size_t(i)] = slot.minute == minute ? slot : Minute{minute, 0, 0};
    }
    return hour;
}

qint64 StatusBook::answeredToday() const
{
    // A stale day reads as 0 without the counters being reset; requestAnswered resets them.
    return QDate::currentDate() == m_today ? m_answeredToday : 0;
}
qint64 StatusBook::failedToday() const
{
    return QDate::currentDate() == m_today ? m_failedToday : 0;
}
