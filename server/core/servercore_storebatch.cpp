// Key requests that arrive together are stored together: a burst from the
// HMS costs a few database round trips instead of one per request. The
// database work runs on its own thread. A request that finds it idle goes
// there at once; those that arrive while a batch is committed there gather
// here into the next one. Each request gets its own answer, after its row is
// committed.
//
// Each request has one time limit from its arrival. One that is still
// waiting here when it runs out is taken out and fails at that moment, so it
// is never stored after its failure answer. A batch runs within the time its
// oldest request has left; when the database lets it run out, the requests
// whose time is up fail and the others go into the next batch. Once a
// batch's commit went through, its rows are stored and answered OK.
#include "server/core/servercore.h"

#include "common/failure.h"

#include <QDeadlineTimer>
#include <QTimer>
#include <coroutine>

struct ServerCore::PendingStore
{
    QByteArray kc, text;
    QDeadlineTimer deadline;
    std::optional<QString> computer;
    const char *failure = nullptr; // why it was not stored; none: stored
    std::coroutine_handle<> waiter;
};

namespace {
// Suspends the storing handler until its request is stored or has failed.
struct StoreWait
{
    ServerCore::PendingStore *pending;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const noexcept { pending->waiter = handle; }
    void await_resume() const noexcept {}
};
// The worker's answer to one batch, kept in the storing handler's frame.
struct StoredAnswer
{
    std::optional<DatabaseWorker::Stored> result;
    std::coroutine_handle<> waiter;
    void give(DatabaseWorker::Stored stored)
    {
        result = std::move(stored);
        if (auto h = std::exchange(waiter, {}))
            h.resume();
    }
};

// Awaiters may be copied on their way in: this one points at the answer.
struct StoredWait
{
    StoredAnswer *answer;
    bool await_ready() const noexcept { return answer->result.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) const noexcept { answer->waiter = handle; }
    void await_resume() const noexcept {}
};

const char *const TimeLimitPassed = "the key request was not stored within its time limit";
} // namespace

QCoro::Task<std::optional<QString>> ServerCore::StoreWithOthers(QByteArray kc, QByteArray text)
{
    PendingStore pending{kc, text, QDeadlineTimer(StoreTimeLimitMs, Qt::PreciseTimer), std::nullopt, nullptr, {}};
    // Stored at once when the database is idle; otherwise together with
    // the others that arrive before the batch under way is committed.
    m_pendingStores.append(&pending);
    // A request that goes to the database at once runs within the batch's
    // own limit; one that waits here is watched.
    if (!m_storing && !m_holdStores)
        StorePending();
    else if (!m_storeExpiry->isActive()) // else set for an earlier request
        ScheduleStoreExpiry();
    StoreWait wait{&pending};
    co_await wait; // resumed by StorePending or ExpireWaitingStores
    if (pending.failure)
        throw Failure(pending.failure);
    co_return pending.computer;
}

void ServerCore::ScheduleStoreExpiry()
{
    // Requests wait in order of arrival: the first one's time runs out first.
    if (m_pendingStores.isEmpty()) {
        m_storeExpiry->stop();
        return;
    }
    m_storeExpiry->start(int(m_pendingStores.constFirst()->deadline.remainingTime()));
}

void ServerCore::ExpireWaitingStores()
{
    QList<PendingStore *> expired;
    while (!m_pendingStores.isEmpty() && m_pendingStores.constFirst()->deadline.hasExpired())
        expired << m_pendingStores.takeFirst();
    ScheduleStoreExpiry();
    for (PendingStore *p : std::as_const(expired)) {
        p->failure = TimeLimitPassed;
        p->waiter.resume();
    }
}

QCoro::Task<> ServerCore::StorePending()
{
    m_storing = true;
    while (!m_pendingStores.isEmpty()) {
        const QList<PendingStore *> batch = std::exchange(m_pendingStores, {});
        m_storeExpiry->stop(); // the batch's own time limit holds now
        QList<DatabaseWorker::Request> requests;
        requests.reserve(batch.size());
        for (const PendingStore *p : batch)
            requests.append({p->kc, p->text});
        // Resumed on this thread by the worker's answer; never once the core
        // is gone (and so are the handlers that waited).
        StoredAnswer answer;
        const int limit = int(std::max<qint64>(1, batch.constFirst()->deadline.remainingTime()));
        worker->store(requests, limit, this,
                      [answer = &answer](DatabaseWorker::Stored stored) { answer->give(std::move(stored)); });
        StoredWait wait{&answer};
        co_await wait;
        const DatabaseWorker::Stored stored = std::move(*answer.result);
        if (stored.connectedRows)
            connAfterConnect(*stored.connectedRows);
        // Requests with time left after a batch that ran out of time wait
        // for the next one, ahead of those that came meanwhile.
        QList<PendingStore *> answered, again;
        for (qsizetype i = 0; i < batch.size(); ++i) {
            PendingStore *p = batch.at(i);
            if (stored.ok) {
                p->computer = stored.computers.at(i);
            } else if (stored.timedOut && !p->deadline.hasExpired()) {
                again << p;
                continue;
            } else {
                p->failure = stored.timedOut ? TimeLimitPassed : "the key request could not be stored";
            }
            answered << p;
        }
        m_pendingStores = again + m_pendingStores;
        // In order of arrival; a handler resumed here may store again, into
        // the next batch.
        for (PendingStore *p : std::as_const(answered))
            p->waiter.resume();
        if (!m_pendingStores.isEmpty())
            ExpireWaitingStores(); // those whose time ran out meanwhile; watches the rest
    }
    m_storing = false;
}
