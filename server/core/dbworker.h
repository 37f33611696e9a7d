#pragma once

#include "common/database.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>
#include <QThread>
#include <chrono>
#include <functional>
#include <optional>

// Milliseconds of the monotonic clock, which runs on while the process is
// stopped: how old a proof of the site's active lock is.
inline qint64 MonotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One row of the registry table `workgroup`.
struct ComputerRow
{
    QString computerid;
    QString computername;
    QString computerip;
};

// Where the server's database is: an embedded SQLite file, or a server.
struct DatabaseTarget
{
    bool embedded = true;
    QString file; // embedded
    Database::ServerSettings server;
    // The site runs an active and a standby server (PostgreSQL only): the
    // connection that stores is the one that holds the site's active lock,
    // and it stores nothing without it.
    bool activeLock = false;
    // Stored key requests wait for their issue computer's confirmation
    // (full edition): rows are written with delivered = 0, where the table
    // has that column.
    bool confirmedHandOn = false;
};

// A stored text that waits for its issue computer's confirmation.
struct WaitingText
{
    qint64 id = 0;
    QByteArray text;
    qint64 storedAtMs = 0; // ms since the epoch
};

// The server's database work, on a thread of its own with a connection of
// its own: a locked file or a slow database server delays only the key
// requests that need the database, never the event loop that answers LS,
// sends ACKs and reads the inbound listener. Every call returns at once; its
// result arrives later (a connect's as a future to co_await; a store's by a
// queued call on the hot path of key requests). Calls run one at a time, in the
// order they were made. Every statement has a time limit.
class DatabaseWorker : public QObject
{
public:
    // The outcome of a connect: the registry rows, or why it failed.
    struct Opened
    {
        bool ok = false;
        QString error;
        QList<ComputerRow> rows;
    };
    struct Request
    {
        QByteArray kc;   // the computer id as received
        QByteArray text; // the bytes to store
    };
    // The outcome of storing key requests together: for each request the
    // computer it was stored for (none: KC names no registered computer).
    // All are committed, or none is. A connect made on the way (the
    // database came back) also brings the registry rows.
    struct Stored
    {
        bool ok = false;
        bool timedOut = false; // failed because the time limit ran out
        QString error;
        QList<std::optional<QString>> computers;
        QList<qint64> ids; // each request's row id (0: none)
        std::optional<QList<ComputerRow>> connectedRows;
        bool lockLost = false; // the active lock is gone (or was never held): this server must stop acting
        qint64 lockProvenAtMs = 0; // stored on the session that holds the active lock, asked at this MonotonicMs
    };
    // The site's active lock: whether this server's storing connection holds
    // it, why not, and (when it was just taken) the registry as read then.
    struct Lock
    {
        bool held = false;
        QString error;
        QList<ComputerRow> rows;
        qint64 provenAtMs = 0; // held: the database was asked at this MonotonicMs
    };

    // The texts that wait for one issue computer, oldest first.
    struct Waiting
    {
        bool ok = false;
        QString error;
        QList<WaitingText> texts;
        qint64 total = -1; // all that wait for it (asked only with afterId 0)
    };

    // Statements that wait longer than this for a lock or a server fail.
    static constexpr int StatementTimeoutMs = 5000;

    explicit DatabaseWorker(QObject *parent = nullptr);
    // Waits for the statement under way, then closes the connection.
    ~DatabaseWorker() override;

    // Sets the target and connects (again); reads the registry.
    QFuture<Opened> open(const DatabaseTarget &target);
    // Stores key requests in one transaction before `deadline` (the oldest
    // request's; at most StatementTimeoutMs from when the work begins): time
    // spent behind other work of this worker counts, statements that would
    // wait past it fail, and nothing is stored then. Connects late when the connection is down, and
    // reopens an SQLite file that was replaced. The outcome is handed to
    // `done` on `context`'s thread by one queued call (none once `context`
    // is gone).
    void store(const QList<Request> &requests, QDeadlineTimer deadline, QObject *context,
               std::function<void(Stored)> done);

    // --- Texts waiting for their issue computer (a target with confirmedHandOn) --
    // Whether the rows are kept waiting in the database: the table has the
    // column `delivered` (as of the last connect).
    bool keepsWaiting() const;
    // Up to `limit` texts stored for `computer` that wait, with ids above
    // `afterId`, oldest first; handed to `done` on `context`'s thread, in
    // order with the outcomes of stores asked before and after.
    void loadWaiting(const QString &computer, qint64 afterId, int limit, QObject *context,
                     std::function<void(Waiting)> done);
    // Marks rows delivered (their issue computer confirmed them).
    void markDelivered(const QList<qint64> &ids, QObject *context, std::function<void(bool)> done);

    // Deletes at most `limit` stored key requests older than `before` whose
    // texts are not waiting for their issue computer; the number deleted, or
    // -1 when it failed (said in a warning). The standby of a pair deletes
    // nothing.
    QFuture<int> prune(const QDateTime &before, int limit);

    // --- The site's active lock (a target with `activeLock`) ---------------------
    // Takes the lock unless another server's session holds it; connects
    // first when the connection is down. Taken, it reads the registry anew.
    QFuture<Lock> tryLock();
    // Whether the session still holds the lock. When it does not, or the
    // check fails, the connection is closed: a lock that may still be held
    // is given back with its session.
    QFuture<Lock> checkLock();
    // Gives the lock back by closing the connection.
    QFuture<bool> dropLock();
    // Which lock: one per database, the same for every server of the site.
    static constexpr qint64 ActiveLockKey = 0x7674696673727631; // "vtifsrv1"
    // A frozen or cut-off holder loses its session (and so the lock) within
    // about this time: the server ends an idle session and a silent peer's
    // connection after it; the client gives up on unanswered sends too.
    static constexpr int LockSessionTimeoutS = 10;

    class Impl;

private:
    Impl *m_impl;
    QThread m_thread;
};
