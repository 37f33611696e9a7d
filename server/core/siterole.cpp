/*
 * Runs the active and standby states against the RequestStore. A repeating timer drives tick,
 * which either checks the held lock or tries to take it, while the store's signals about stores on
 * the session feed the same state. m_provenAtMs only moves forward, and mayWriteNow depends on it.
 * start must come before the timer runs; stop sets m_stopped, so a tick still at the database ends
 * without making this server active.
 */
#include "server/core/siterole.h"

#include "server/core/corelogging.h"
#include "server/core/requeststore.h"

#include <QPointer>

SiteRole::SiteRole(RequestStore *store, QObject *parent) : QObject(parent), m_store(store)
{
    m_timer.setInterval(TryMs);
    connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
    // A store that found the session gone: the lock went with it.
    connect(m_store, &RequestStore::activeLockLost, this, [this](const QString &error) {
        // A lost lock reported while standby or alone changes nothing: only the active server has
        // a role to give up.
        if (m_role == Role::Active)
            giveUp(error);
    });
    connect(m_store, &RequestStore::activeLockProven, this, &SiteRole::proven);
}

void SiteRole::proven(qint64 atMs)
{
    // max keeps the proof time from going back when an older proof, such as a store that finished
    // late, arrives after a newer one.
    m_provenAtMs = std::max(m_provenAtMs, atMs);
    if (mayWriteNow())
        Q_EMIT lockConfirmed();
}

void SiteRole::confirm()
{
    if (m_role == Role::Active)
        tick();
}

QCoro::Task<> SiteRole::start()
{
    // Unpaired, the role stays Alone and the timer never starts, so tick never runs.
    if (!m_paired)
        co_return;
    m_role = Role::Standby;
    Q_EMIT roleChanged(m_role);
    QPointer<SiteRole> self(this);
    co_await tick();
    // The guard keeps a deleted or stopped object from being touched after the suspension.
    if (!self || m_stopped)
        co_return;
    if (m_role == Role::Standby)
        qCInfo(
            lcRole,
            "Standby: another server of this site is active (or the database cannot be reached); "
            "trying the active lock every second");
    m_timer.start();
}

QCoro::Task<> SiteRole::stop()
{
    m_stopped = true;
    m_timer.stop();
    if (m_paired)
        co_await m_store->dropActiveLock();
}

QCoro::Task<> SiteRole::tick()
{
    // One at a time: a slow database delays the next, never doubles it.
    if (m_busy || m_stopped)
        co_return;
    m_busy = true;
    QPointer<SiteRole> self(this);
    if (m_role == Role::Active) {
        const DatabaseWorker::Lock lock = co_await m_store->checkActiveLock();
        if (!self)
            co_return;
        // m_busy is cleared only after the await, so timer ticks during a slow check return at
        // once.
        m_busy = false;
        // The role is tested again because a lost-lock signal may have made this server the
        // standby during the await.
        if (!lock.held && m_role == Role::Active && !m_stopped)
            giveUp(lock.error);
        else if (lock.held)
            proven(lock.provenAtMs);
    } else {
        const DatabaseWorker::Lock lock = co_await m_store->tryActiveLock();
        if (!self)
            co_return;
        m_busy = false;
        Q_EMIT lockTried(lock.error);
        // A lock taken while stop was under way is handed back at once, so a stopping server never
        // stays active.
        if (m_stopped) {
            if (lock.held)
                co_await m_store->dropActiveLock();
            co_return;
        }
        if (lock.held) {
            m_role = Role::Active;
            qCInfo(lcRole,
                   "Active: this server holds the site's active lock and takes up the work");
            // The take counts as a proof of the lock, so mayWriteNow holds at once.
            m_provenAtMs = lock.provenAtMs;
            Q_EMIT roleChanged(m_role);
            Q_EMIT becameActive(lock.rows);
        }
    }
}

// The worker has closed the session by now (a failed check closes it; a
// store that lost the lock found it closed): nothing is left to give back.
void SiteRole::giveUp(const QString &why)
{
    // Only the role changes here; the timer keeps running, so the next tick tries the lock again
    // as the standby.
    m_role = Role::Standby;
    qCWarning(lcRole,
              "The active lock is lost (%s): the HMS link, the listener and the issue computers' "
              "connections close; this server is the standby now",
              qPrintable(why));
    Q_EMIT roleChanged(m_role);
    Q_EMIT becameStandby(why);
}
