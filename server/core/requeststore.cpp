// A batch runs within the time its oldest request has left; when the
// database lets it run out, the requests whose time is up fail and the
// others go into the next batch. Once a batch's commit went through, its
// rows are stored and answered.
#include "server/core/requeststore.h"

#include "server/core/corelogging.h"

#include <QCoroFuture>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QPointer>
#include <QSqlDatabase>
#include <QSqlTableModel>
#include <QTimer>
#include <coroutine>

struct RequestStore::Pending
{
    QByteArray kc, text;
    QDeadlineTimer deadline;
    Stored outcome;
    std::coroutine_handle<> waiter;
};

namespace {
// Suspends the storing handler until its request is stored or has failed.
struct PendingWait
{
    RequestStore::Pending *pending;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const noexcept { pending->waiter = handle; }
    void await_resume() const noexcept {}
};

// The worker's answer to one batch, kept in the storing handler's frame.
struct BatchAnswer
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
struct BatchWait
{
    BatchAnswer *answer;
    bool await_ready() const noexcept { return answer->result.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) const noexcept { answer->waiter = handle; }
    void await_resume() const noexcept {}
};

const QString TimeLimitPassed = QStringLiteral("the key request was not stored within its time limit");
} // namespace

RequestStore::RequestStore(QObject *parent) : QObject(parent)
{
    m_worker = new DatabaseWorker(this);
    m_expiry = new QTimer(this);
    m_expiry->setSingleShot(true);
    m_expiry->setTimerType(Qt::PreciseTimer);
    connect(m_expiry, &QTimer::timeout, this, &RequestStore::expireWaiting);
}

RequestStore::~RequestStore()
{
    if (m_registry) {
        delete m_registry;
        QSqlDatabase::database(m_registryConnection, false).close();
        QSqlDatabase::removeDatabase(m_registryConnection);
    }
}

QCoro::Task<bool> RequestStore::connectDatabase()
{
    QPointer<RequestStore> self(this);
    const DatabaseWorker::Opened opened = co_await m_worker->open(m_target);
    if (!self)
        co_return false;
    if (opened.ok)
        connected(opened.rows);
    Q_EMIT connectTried(opened.ok, opened.error);
    co_return opened.ok;
}

void RequestStore::connected(const QList<ComputerRow> &rows)
{
    m_rows = rows;
    // Only a registry made while the database could not be opened waits here.
    if (m_registry && m_registry->tableName().isEmpty()) {
        QSqlDatabase db = m_registry->database();
        QString error;
        if (!db.isOpen() && !Database::Open(db, &error)) {
            qCWarning(lcDb, "The registry cannot be opened: %s", qPrintable(error));
        } else {
            m_registry->setTable(QStringLiteral("workgroup"));
            m_registry->select();
            Q_EMIT registryReopened();
        }
    }
    Q_EMIT registryRead(m_rows);
}

QCoro::Task<DatabaseWorker::Lock> RequestStore::tryActiveLock()
{
    QPointer<RequestStore> self(this);
    const DatabaseWorker::Lock lock = co_await m_worker->tryLock();
    if (self && lock.held)
        m_rows = lock.rows;
    co_return lock;
}

QCoro::Task<DatabaseWorker::Lock> RequestStore::checkActiveLock() { co_return co_await m_worker->checkLock(); }

QCoro::Task<> RequestStore::dropActiveLock() { co_await m_worker->dropLock(); }

QSqlTableModel *RequestStore::registryModel()
{
    if (m_registry)
        return m_registry;
    // The operator's edits go through a connection of their own on this
    // thread; key requests see a saved row at their next lookup.
    m_registryConnection = QStringLiteral("ifserver-registry-%1").arg(quintptr(this), 0, 16);
    QSqlDatabase db = m_target.embedded ? Database::AddEmbedded(m_registryConnection, m_target.file)
                                        : Database::AddServer(m_registryConnection, m_target.server);
    QString error;
    if (!Database::Open(db, &error))
        qCWarning(lcDb, "The registry cannot be opened: %s", qPrintable(error));
    m_registry = new QSqlTableModel(this, db);
    m_registry->setEditStrategy(QSqlTableModel::OnManualSubmit);
    if (db.isOpen()) {
        m_registry->setTable(QStringLiteral("workgroup"));
        m_registry->select();
    }
    return m_registry;
}

QCoro::Task<RequestStore::Stored> RequestStore::store(QByteArray kc, QByteArray text)
{
    Pending pending{kc, text, QDeadlineTimer(TimeLimitMs, Qt::PreciseTimer), {}, {}};
    m_pending.append(&pending);
    // A request that goes to the database at once runs within the batch's
    // own limit; one that waits here is watched.
    if (!m_storing && !m_held)
        storePending();
    else if (!m_expiry->isActive()) // else set for an earlier request
        scheduleExpiry();
    co_await PendingWait{&pending}; // resumed by storePending or expireWaiting
    co_return pending.outcome;
}

void RequestStore::release()
{
    m_held = false;
    expireWaiting(); // held past their time limit
    if (!m_pending.isEmpty() && !m_storing)
        storePending();
}

void RequestStore::scheduleExpiry()
{
    // Requests wait in order of arrival: the first one's time runs out first.
    if (m_pending.isEmpty()) {
        m_expiry->stop();
        return;
    }
    m_expiry->start(int(m_pending.constFirst()->deadline.remainingTime()));
}

void RequestStore::expireWaiting()
{
    QList<Pending *> expired;
    while (!m_pending.isEmpty() && m_pending.constFirst()->deadline.hasExpired())
        expired << m_pending.takeFirst();
    scheduleExpiry();
    for (Pending *p : std::as_const(expired)) {
        p->outcome.error = TimeLimitPassed;
        p->waiter.resume();
    }
}

QCoro::Task<> RequestStore::storePending()
{
    m_storing = true;
    while (!m_pending.isEmpty()) {
        const QList<Pending *> batch = std::exchange(m_pending, {});
        m_expiry->stop(); // the batch's own time limit holds now
        QList<DatabaseWorker::Request> requests;
        requests.reserve(batch.size());
        for (const Pending *p : batch)
            requests.append({p->kc, p->text});
        // Resumed on this thread by the worker's answer; never once the
        // store is gone (and so are the handlers that waited).
        BatchAnswer answer;
        m_worker->store(requests, batch.constFirst()->deadline, this,
                        [answer = &answer](DatabaseWorker::Stored stored) { answer->give(std::move(stored)); });
        co_await BatchWait{&answer};
        const DatabaseWorker::Stored stored = std::move(*answer.result);
        if (stored.connectedRows)
            connected(*stored.connectedRows);
        if (stored.lockLost)
            Q_EMIT activeLockLost(stored.error);
        if (stored.lockProvenAtMs)
            Q_EMIT activeLockProven(stored.lockProvenAtMs);
        Q_EMIT batchStored(stored.ok, stored.ok || !stored.timedOut ? stored.error : TimeLimitPassed);
        // Requests with time left after a batch that ran out of time wait
        // for the next one, ahead of those that came meanwhile.
        QList<Pending *> answered, again;
        for (qsizetype i = 0; i < batch.size(); ++i) {
            Pending *p = batch.at(i);
            if (stored.ok) {
                p->outcome.ok = true;
                p->outcome.computer = stored.computers.at(i);
                p->outcome.id = stored.ids.value(i);
            } else if (stored.timedOut && !p->deadline.hasExpired()) {
                again << p;
                continue;
            } else {
                p->outcome.error = stored.timedOut   ? TimeLimitPassed
                                   : stored.lockLost ? QStringLiteral("the active lock is lost, nothing was stored")
                                                     : QStringLiteral("the key request could not be stored");
            }
            answered << p;
        }
        m_pending = again + m_pending;
        // In order of arrival; a handler resumed here may store again, into
        // the next batch.
        for (Pending *p : std::as_const(answered))
            p->waiter.resume();
        if (!m_pending.isEmpty())
            expireWaiting(); // those whose time ran out meanwhile; watches the rest
    }
    m_storing = false;
}

bool RequestStore::keepsWaiting() const { return m_worker->keepsWaiting(); }

void RequestStore::loadWaiting(const QString &computer, qint64 afterId, int limit, QObject *context,
                               std::function<void(DatabaseWorker::Waiting)> done)
{
    m_worker->loadWaiting(computer, afterId, limit, context, std::move(done));
}

QCoro::Task<int> RequestStore::prune(QDateTime before, int limit)
{
    co_return co_await m_worker->prune(before, limit);
}

void RequestStore::markDelivered(const QList<qint64> &ids, QObject *context, std::function<void(bool)> done)
{
    m_worker->markDelivered(ids, context, std::move(done));
}
