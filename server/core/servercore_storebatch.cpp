// Key requests that arrive together are stored together: a burst from the
// HMS costs a few database round trips instead of one per request. The
// database work runs on its own thread. A request that finds it idle goes
// there at once; those that arrive while a batch is committed there gather
// here into the next one. Each request gets its own answer, after its row is
// committed.
#include "servercore.h"

#include "failure.h"

#include <coroutine>

struct ServerCore::PendingStore
{
    QByteArray kc, text;
    std::optional<QString> computer;
    bool failed = false;
    std::coroutine_handle<> waiter;
};

namespace {
// Suspends the storing handler until StorePending resumes it.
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
} // namespace

QCoro::Task<std::optional<QString>> ServerCore::StoreWithOthers(QByteArray kc, QByteArray text)
{
    PendingStore pending{kc, text, std::nullopt, false, {}};
    // Stored at once when the database is idle; otherwise together with
    // the others that arrive before the batch under way is committed.
    m_pendingStores.append(&pending);
    if (!m_storing && !m_holdStores)
        StorePending();
    StoreWait wait{&pending};
    co_await wait; // resumed by StorePending
    if (pending.failed)
        throw Failure("the key request could not be stored");
    co_return pending.computer;
}

QCoro::Task<> ServerCore::StorePending()
{
    m_storing = true;
    while (!m_pendingStores.isEmpty()) {
        const QList<PendingStore *> batch = std::exchange(m_pendingStores, {});
        QList<DatabaseWorker::Request> requests;
        requests.reserve(batch.size());
        for (const PendingStore *p : batch)
            requests.append({p->kc, p->text});
        // Resumed on this thread by the worker's answer; never once the core
        // is gone (and so are the handlers that waited).
        StoredAnswer answer;
        worker->store(requests, this, [answer = &answer](DatabaseWorker::Stored stored) { answer->give(std::move(stored)); });
        StoredWait wait{&answer};
        co_await wait;
        const DatabaseWorker::Stored stored = std::move(*answer.result);
        if (stored.connectedRows)
            connAfterConnect(*stored.connectedRows);
        for (qsizetype i = 0; i < batch.size(); ++i) {
            batch.at(i)->failed = !stored.ok;
            if (stored.ok)
                batch.at(i)->computer = stored.computers.at(i);
        }
        // In order of arrival; a handler resumed here may store again, into
        // the next batch.
        for (PendingStore *p : batch)
            p->waiter.resume();
    }
    m_storing = false;
}
