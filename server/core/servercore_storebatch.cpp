// Key requests that arrive together are stored together: a burst from the
// HMS costs a few database round trips instead of one per request. The
// database work runs on its own thread; while one batch is committed there,
// the next one gathers here. Each request gets its own answer, after its row
// is committed.
#include "servercore.h"

#include "failure.h"

#include <QCoroFuture>
#include <QTimer>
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
} // namespace

QCoro::Task<std::optional<QString>> ServerCore::StoreWithOthers(QByteArray kc, QByteArray text)
{
    PendingStore pending{kc, text, std::nullopt, false, {}};
    // Stored once every record of this read is handled (or at the next turn
    // of the event loop), together with the others of the read.
    if (m_pendingStores.isEmpty() && !m_storing)
        QTimer::singleShot(0, this, &ServerCore::KickStore);
    m_pendingStores.append(&pending);
    StoreWait wait{&pending};
    co_await wait; // resumed by StorePending
    if (pending.failed)
        throw Failure("the key request could not be stored");
    co_return pending.computer;
}

void ServerCore::KickStore()
{
    if (!m_storing && !m_pendingStores.isEmpty())
        StorePending();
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
        QPointer<ServerCore> self(this);
        const DatabaseWorker::Stored stored = co_await worker->store(requests);
        if (!self)
            co_return; // the core is gone; so are the handlers that waited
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
