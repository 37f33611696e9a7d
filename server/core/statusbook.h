#pragma once

#include "server/core/answeredrequest.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <array>
#include <cstring>
#include <deque>

// What the status page, the health check and the metrics show of the running
// server, written down as the core works: counters, the link's and the
// database's state, the last key requests and the requests per minute. Each
// update costs O(1), and what it keeps is bounded: the last 50 requests and
// one bucket per minute of the last hour. The last requests are kept in
// place, in slots made once: a server that runs for months keeps no small
// allocation per request alive between the others (they would pin the pages
// that a burst used).
class StatusBook
{
public:
    using Request = AnsweredRequest;
    // Requests per minute, split into answered OK and failed.
    struct Minute {
        qint64 minute = -1; // minutes since the epoch; -1: none yet
        int ok = 0;
        int failed = 0;
    };
    static constexpr int LastRequests = 50;
    static constexpr int Minutes = 60;
    // Upper bounds (seconds) of the read-to-answer histogram's buckets.
    static constexpr std::array<double, 12> Bounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                      0.05,   0.1,   0.25,   0.5,   1,    5};

    StatusBook();

    void requestAnswered(const Request &request);
    void linkChanged(bool up);
    void linkAlive() { m_lastLinkAlive = QDateTime::currentDateTime(); }
    void reconnectTried() { ++m_reconnects; }
    // A batch of key requests was stored, or failed; a connect failed.
    void databaseWritten(bool ok, const QString &error);
    void databaseConnected(bool ok, const QString &error);
    // The standby tried the site's active lock: the database answered (the
    // lock held by the other), or not (`error`).
    void lockTried(const QString &error);
    void textRelayed() { ++m_relayed; }
    // The registry was read: this many issue computers are registered.
    void registryRead(qsizetype computers) { m_registered = computers; }
    // -1 until the registry is first read.
    qsizetype registered() const { return m_registered; }
    // A site with two servers: this one became active, or the standby.
    void roleChanged(bool standby)
    {
        m_paired = true;
        m_standby = standby;
    }

    // --- What was written down ---
    const QDateTime &started() const { return m_started; }
    bool linkUp() const { return m_linkUp; }
    const QDateTime &linkSince() const { return m_linkSince; }
    const QDateTime &lastLinkAlive() const { return m_lastLinkAlive; }
    qint64 reconnects() const { return m_reconnects; }
    // The database: whether its last write (or, before any, its connect)
    // went through, and why not.
    bool databaseOk() const { return m_databaseOk; }
    const QString &databaseError() const { return m_databaseError; }
    qint64 databaseErrors() const { return m_databaseErrors; }
    qint64 relayed() const { return m_relayed; }
    // "alone", "active" or "standby".
    QString role() const
    {
        return !m_paired   ? QStringLiteral("alone")
               : m_standby ? QStringLiteral("standby")
                           : QStringLiteral("active");
    }
    bool standby() const { return m_standby; }
    // Answered requests by type (KR, KD) and answer, in a small table.
    struct Count {
        QByteArray type, answer;
        qint64 count = 0;
    };
    const std::deque<Count> &counts() const { return m_counts; }
    // The histogram: requests up to each bound, their count and their sum.
    const std::array<qint64, Bounds.size()> &buckets() const { return m_buckets; }
    qint64 answeredCount() const { return m_answered; }
    // Key requests answered today (local time), and those of them with the
    // failure answer.
    qint64 answeredToday() const;
    qint64 failedToday() const;
    double answerSeconds() const { return m_answerSeconds; }
    // The last requests, oldest first (values cut at a few dozen bytes).
    QList<Request> lastRequests() const;
    // The last hour, oldest first, a bucket per minute (empty minutes too).
    std::array<Minute, Minutes> lastHour(const QDateTime &now) const;

private:
    QDateTime m_started;
    bool m_linkUp = false;
    QDateTime m_linkSince;
    QDateTime m_lastLinkAlive;
    qint64 m_reconnects = 0;
    bool m_databaseOk = false;
    bool m_databaseWritten = false;
    QString m_databaseError = QStringLiteral("not connected yet");
    qint64 m_databaseErrors = 0;
    qint64 m_relayed = 0;
    bool m_paired = false;
    bool m_standby = false;
    std::deque<Count> m_counts; // a handful of (type, answer) pairs
    std::array<qint64, Bounds.size()> m_buckets{};
    qint64 m_answered = 0;
    qsizetype m_registered = -1;
    QDate m_today;
    qint64 m_answeredToday = 0, m_failedToday = 0;
    double m_answerSeconds = 0;
    // A text kept in place, cut at its capacity.
    template <int N> struct Fixed {
        std::array<char, N> bytes{};
        int size = 0;
        void set(const QByteArray &text)
        {
            size = int(std::min<qsizetype>(text.size(), N));
            std::memcpy(bytes.data(), text.constData(), size_t(size));
        }
        QByteArray get() const { return QByteArray(bytes.data(), size); }
    };
    struct Slot {
        qint64 atMs = 0;
        Fixed<4> type;
        Fixed<32> gn, room, ws, kc, answer;
        Fixed<64> computer; // UTF-8
        Fixed<96> cause;    // UTF-8
        bool ok = false;
        qint64 micros = 0;
        qint64 rowId = 0;
    };
    std::array<Slot, LastRequests> m_slots{}; // a ring: the next one written is m_nextSlot
    int m_nextSlot = 0;
    int m_usedSlots = 0;
    std::array<Minute, Minutes> m_minutes{}; // a ring, indexed by minute % Minutes
};
