#pragma once

#include "server/core/dbworker.h"

#include <QCoroTask>
#include <QObject>
#include <QTimer>

class RequestStore;

// Whether this server acts for the site. A site may run two servers on one
// PostgreSQL database (`standby=1`): the one whose storing connection holds
// the site's active lock is active and does the work; the other is the
// standby, opens nothing towards the HMS, the inbound peers or the issue
// computers, and tries the lock every second. The active checks its lock
// every second too, and gives it up at once when the check fails or a store
// finds its session gone. A server without `standby` acts alone.
class SiteRole : public QObject
{
    Q_OBJECT
public:
    enum class Role {
        Alone,   // the only server of the site
        Standby, // another server holds the active lock (or none can be taken)
        Active,  // holds the active lock
    };
    Q_ENUM(Role)
    static constexpr int TryMs = 1000; // the standby's tries, the active's checks

    explicit SiteRole(RequestStore *store, QObject *parent = nullptr);

    // Set once, before start-up: whether the site runs an active and a standby.
    void setPaired(bool paired) { m_paired = paired; }
    bool paired() const { return m_paired; }
    Role role() const { return m_role; }

    // Start-up's step, once the database was tried: one try of the lock, then
    // a try or a check every second. Alone: nothing to do.
    QCoro::Task<> start();
    // At exit: no more tries, and the lock goes back at once.
    QCoro::Task<> stop();

    // Whether this server may speak for the site now: it is active, and its
    // lock was proven (by a check, the take or a store on the session that
    // holds it) less than ProofValidMs ago. A session is ended only after
    // LockSessionTimeoutS of silence, so a server that was stopped or frozen
    // longer than that learns first whether it still holds the site.
    bool mayWriteNow() const
    {
        return m_role == Role::Active && MonotonicMs() - m_provenAtMs < ProofValidMs;
    }
    static constexpr int ProofValidMs = DatabaseWorker::LockSessionTimeoutS * 1000 / 2;
    // Checks the lock now (unless a check is under way): lockConfirmed or
    // becameStandby follows.
    void confirm();

Q_SIGNALS:
    // The role changed; `rows` is the registry as read when the lock was taken.
    void becameActive(const QList<ComputerRow> &rows);
    void becameStandby(const QString &why);
    void roleChanged(SiteRole::Role role);
    // The lock was proven again: mayWriteNow() holds.
    void lockConfirmed();
    // The standby tried the lock: `error` empty when the database answered.
    void lockTried(const QString &error);

private:
    QCoro::Task<> tick();
    void giveUp(const QString &why);
    void proven(qint64 atMs);

    RequestStore *m_store;
    QTimer m_timer;
    Role m_role = Role::Alone;
    bool m_paired = false;
    bool m_busy = false; // a try or check is at the database
    bool m_stopped = false;
    qint64 m_provenAtMs = 0; // MonotonicMs of the latest proof of the lock
};
