#pragma once

#include "server/core/dbworker.h"

#include <QCoroTask>
#include <QObject>
#include <optional>

class QSqlTableModel;
class QTimer;

// The server's database: key requests stored in batches through the database
// worker, and the registry of issue computers (`workgroup`), as rows read at
// each connect and as a model for the registry window to edit.
//
// Key requests that arrive together are stored together: a request that
// finds the database idle goes there at once; those that arrive while a batch
// is committed gather into the next one. Each request has one time limit from
// its arrival; one still waiting when it runs out fails then, and is never
// stored afterwards.
class RequestStore : public QObject
{
    Q_OBJECT
public:
    // What became of one key request.
    struct Stored {
        bool ok = false;
        QString error;                   // why it was not stored
        std::optional<QString> computer; // none: KC names no registered computer
        qint64 id = 0;                   // the row's id
    };
    // A request not stored within this time from its arrival fails.
    static constexpr int TimeLimitMs = DatabaseWorker::StatementTimeoutMs;

    explicit RequestStore(QObject *parent = nullptr);
    ~RequestStore() override;

    void setTarget(const DatabaseTarget &target) { m_target = target; }
    const DatabaseTarget &target() const { return m_target; }
    // Connects (again) and reads the registry; false when the database
    // cannot be opened (key requests then connect late).
    QCoro::Task<bool> connectDatabase();
    // Stores a key request with the others that arrive meanwhile, within
    // its time limit; gives its computer's name once the row is committed.
    QCoro::Task<Stored> store(QByteArray kc, QByteArray text);
    // Requests wait (their time limits running) until `release`: start-up
    // holds them until its database step is done.
    void hold() { m_held = true; }
    void release();

    // The site's active lock, on the connection that stores (a target with
    // `activeLock`): taken (with the registry read anew), checked, given back.
    QCoro::Task<DatabaseWorker::Lock> tryActiveLock();
    QCoro::Task<DatabaseWorker::Lock> checkActiveLock();
    QCoro::Task<> dropActiveLock();

    // Texts that wait for their issue computer's confirmation (see
    // DatabaseWorker): kept in the database as of the last connect, read a
    // page at a time, marked delivered.
    bool keepsWaiting() const;
    void loadWaiting(const QString &computer, qint64 afterId, int limit, QObject *context,
                     std::function<void(DatabaseWorker::Waiting)> done);
    void markDelivered(const QList<qint64> &ids, QObject *context, std::function<void(bool)> done);
    // See DatabaseWorker::prune; in turn with the key requests' batches.
    QCoro::Task<int> prune(QDateTime before, int limit);

    // The registry rows (the query Q_computer, "select * from workgroup"),
    // as read at the last connect.
    const QList<ComputerRow> &registryRows() const { return m_rows; }
    // The registry changed (ifserverctl): its rows as they are now.
    void setRegistryRows(const QList<ComputerRow> &rows)
    {
        m_rows = rows;
        Q_EMIT registryRead(rows);
    }
    // The registry for the registry window to edit: `workgroup` on a
    // connection of this thread, opened at the first call; changes are kept
    // until submitted. Without a database it has no table, and every row
    // operation fails; it gets its table at a later connect.
    QSqlTableModel *registryModel();

Q_SIGNALS:
    // The database was connected (at start or late) and the registry read.
    void registryRead(const QList<ComputerRow> &rows);
    // The registry model made without a database has its table now.
    void registryReopened();
    // A connect, or a batch of key requests, went through or failed.
    void connectTried(bool ok, const QString &error);
    void batchStored(bool ok, const QString &error);
    // A batch found the session that held the active lock gone; emitted
    // before its requests learn that they failed.
    void activeLockLost(const QString &error);
    // A batch was stored on the session that holds the active lock: the
    // lock was held at `atMs` (MonotonicMs).
    void activeLockProven(qint64 atMs);

public:
    struct Pending;

private:
    void connected(const QList<ComputerRow> &rows);
    QCoro::Task<> storePending();
    void scheduleExpiry();
    void expireWaiting();

    DatabaseWorker *m_worker;
    DatabaseTarget m_target;
    QList<ComputerRow> m_rows;
    QList<Pending *> m_pending; // waiting for the next batch, oldest first
    bool m_storing = false;     // a batch is at the database
    bool m_held = false;
    QTimer *m_expiry;
    QSqlTableModel *m_registry = nullptr;
    QString m_registryConnection;
};
