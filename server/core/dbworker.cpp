#include "server/core/dbworker.h"

#include "server/core/corelogging.h"
#include "common/failure.h"
#include "common/runon.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QHash>
#include <QPointer>
#include <QPromise>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <atomic>
#include <memory>

namespace {
// Rows of one multi-row statement (SQL Server takes at most 1000 a VALUES).
constexpr int MaxRowsPerStatement = 100;
// A statement limit within this much of the wanted one is left as it is:
// a key answer may then come this much after its time limit, and no batch
// pays a round trip for it in the usual case.
constexpr int LimitToleranceMs = 250;
// A deletion of old key requests waits no longer than this for a lock.
constexpr int PruneTimeLimitMs = 1000;
} // namespace

// Lives on the worker thread; so does its connection.
class DatabaseWorker::Impl : public QObject
{
public:
    explicit Impl(QString connName) : m_connName(std::move(connName)) {}
    ~Impl() override
    {
        m_store.reset();
        if (QSqlDatabase::contains(m_connName)) {
            QSqlDatabase::database(m_connName, false).close();
            QSqlDatabase::removeDatabase(m_connName);
        }
    }

    Opened open(const DatabaseTarget &target);
    Stored store(const QList<Request> &requests, QDeadlineTimer deadline);
    Waiting loadWaiting(const QString &computer, qint64 afterId, int limit);
    bool markDelivered(const QList<qint64> &ids);
    int prune(const QDateTime &before, int limit);
    Lock tryLock();
    Lock checkLock();
    void dropLock();

private:
    QSqlDatabase db() const { return QSqlDatabase::database(m_connName, false); }
    // Opens the connection set up; reads the registry. Throws Failure.
    QList<ComputerRow> connect();
    QList<ComputerRow> readRegistry();
    // Makes a frozen or cut-off holder of the active lock lose its session
    // in time, on both ends of the connection.
    void limitLockSession();
    // The lock holder's session is gone: every store fails from now on.
    bool lockSessionLost() const { return m_activeLock && m_lockHeld && !db().isOpen(); }
    // Opens the connection when it is closed, or reopens a replaced SQLite
    // file; gives the registry rows when it connected. Throws Failure.
    std::optional<QList<ComputerRow>> ensureConnected();
    std::optional<QString> storeOne(const Request &request, qint64 *id);
    QList<std::optional<QString>> storeMany(const QList<Request> &requests, QList<qint64> *ids);
    // Makes the next statement fail once `m_deadline` has passed: sets the
    // session's statement limit (SQLite's busy time-out, PostgreSQL's
    // statement_timeout, SQL Server's LOCK_TIMEOUT) to the time left when it
    // differs from the limit in force. Throws Failure when no time is left.
    void limitToDeadline();
    void setLimit(int ms);

    QString m_connName;
    bool m_set = false;
    Database::Dialect m_dialect = Database::Dialect::SQLite;
    std::optional<Database::OpenFile> m_openFile; // the SQLite file as opened
    std::optional<QSqlQuery> m_store;             // one key request: lookup and insert in one statement
    int m_limitMs = StatementTimeoutMs;           // the session's statement limit in force (-1: not known)
    QDeadlineTimer m_deadline;                    // of the store under way
    int m_timeoutsInARow = 0;                     // stores that ran out of time since the last one that did not
    bool m_commitFailed = false;                  // the store under way failed at its commit
    bool m_activeLock = false;                    // stores need the site's active lock
    bool m_lockHeld = false;                      // this connection's session holds it
    int m_lockFailuresInARow = 0;                 // tries of the lock that failed since the last that did not
    bool m_confirmedHandOn = false;               // the target wants rows kept waiting
    bool m_warnedNoWaitingColumn = false;

public:
    std::atomic<bool> keepsWaiting{false};        // rows are written waiting (delivered = 0)
};

DatabaseWorker::Opened DatabaseWorker::Impl::open(const DatabaseTarget &target)
{
    m_store.reset();
    if (QSqlDatabase::contains(m_connName)) {
        db().close();
        QSqlDatabase::removeDatabase(m_connName);
    }
    m_lockHeld = false;
    m_activeLock = target.activeLock && !target.embedded;
    m_confirmedHandOn = target.confirmedHandOn;
    if (target.embedded) {
        Database::AddEmbedded(m_connName, target.file);
    } else {
        QSqlDatabase conn = Database::AddServer(m_connName, target.server);
        if (m_activeLock && conn.driverName() == QLatin1String("QPSQL"))
            conn.setConnectOptions(conn.connectOptions() +
                                   QStringLiteral(";keepalives=1;keepalives_idle=4;keepalives_interval=2;"
                                                  "keepalives_count=3;tcp_user_timeout=%1")
                                       .arg(LockSessionTimeoutS * 1000));
    }
    m_set = true;
    try {
        return Opened{true, {}, connect()};
    } catch (const std::exception &e) {
        const QString error = QString::fromStdString(e.what());
        qCWarning(lcDb, "The database cannot be opened: %s", qPrintable(error));
        return Opened{false, error, {}};
    }
}

QList<ComputerRow> DatabaseWorker::Impl::connect()
{
    QSqlDatabase conn = db();
    QString error;
    if (!Database::Open(conn, &error))
        throw Failure(error);
    m_openFile = Database::OpenedFile(conn);
    m_dialect = Database::DialectOf(conn);
    // Rows are only ever appended here: a small page cache serves, and the
    // server's memory does not grow with the table.
    if (m_dialect == Database::Dialect::SQLite) {
        QSqlQuery cache(conn);
        if (!cache.exec(QStringLiteral("PRAGMA cache_size=-256")))
            qCWarning(lcDb, "The page cache stays as it is: %s", qPrintable(cache.lastError().text()));
    }
    // A statement that waits on a lock or a slow server fails in time.
    setLimit(StatementTimeoutMs);
    if (m_activeLock)
        limitLockSession();
    QList<ComputerRow> registry = readRegistry();

    // A database made before texts waited for their confirmation: handed on
    // once, as before, until --init-database adds the column.
    const bool waiting = m_confirmedHandOn && Database::HasWaitingColumn(conn);
    keepsWaiting = waiting;
    if (m_confirmedHandOn && !waiting && !std::exchange(m_warnedNoWaitingColumn, true))
        qCWarning(lcDb, "The table servermessage has no column delivered: texts for the issue computers are not kept "
                        "until confirmed, and a restart forgets those not delivered; run --init-database to add it");

    // KC is bound, never pasted into the statement.
    QSqlQuery store(conn);
    if (!store.prepare(Database::StoreForComputerStatement(m_dialect, waiting)))
        throw Failure(Database::StatementFailed(conn, store.lastError()));
    m_store = std::move(store);
    qCInfo(lcDb, "Connected to the database (%s); %lld registered issue computers",
           qPrintable(conn.driverName()), static_cast<long long>(registry.size()));
    return registry;
}

QList<ComputerRow> DatabaseWorker::Impl::readRegistry()
{
    QSqlDatabase conn = db();
    QSqlQuery rows(conn);
    if (!rows.exec(QStringLiteral("select computerid, computername, computerip from workgroup")))
        throw Failure(Database::StatementFailed(conn, rows.lastError()));
    QList<ComputerRow> registry;
    while (rows.next())
        registry.append({rows.value(0).toString(), rows.value(1).toString(), rows.value(2).toString()});
    rows.finish();
    return registry;
}

void DatabaseWorker::Impl::limitLockSession()
{
    // The server ends a session that sits idle, inside a transaction or not
    // (a frozen holder: a healthy one checks its lock every second, and a
    // holder frozen between a batch's BEGIN and its COMMIT is idle in a
    // transaction), and a connection whose peer stopped answering its
    // keepalives (a cut-off holder): 4 s + 3 x 2 s.
    const QStringList settings = {
        QStringLiteral("SET idle_session_timeout = %1").arg(LockSessionTimeoutS * 1000),
        QStringLiteral("SET idle_in_transaction_session_timeout = %1").arg(LockSessionTimeoutS * 1000),
        QStringLiteral("SET tcp_keepalives_idle = 4"),
        QStringLiteral("SET tcp_keepalives_interval = 2"),
        QStringLiteral("SET tcp_keepalives_count = 3"),
    };
    for (const QString &statement : settings) {
        QSqlQuery set(db());
        if (!set.exec(statement))
            qCWarning(lcDb, "%s failed: %s; a frozen or cut-off active server may keep the active lock longer",
                      qPrintable(statement), qPrintable(set.lastError().text()));
    }
}

std::optional<QList<ComputerRow>> DatabaseWorker::Impl::ensureConnected()
{
    QSqlDatabase conn = db();
    // A new session would not hold the lock: nothing is stored on it.
    if (lockSessionLost())
        throw Failure("the database session that held the active lock is gone");
    if (conn.isOpen() && m_openFile) {
        // Rows written into a file that was deleted or replaced are lost.
        const Database::FileState state = Database::Check(*m_openFile);
        if (state != Database::FileState::Same) {
            qCWarning(lcDb, "The database file %s was %s while open; opening it anew",
                      qPrintable(m_openFile->path),
                      state == Database::FileState::Gone ? "deleted" : "replaced");
            m_store.reset();
            conn.close();
            m_openFile.reset();
        }
    }
    if (conn.isOpen() && m_store)
        return std::nullopt;
    if (!m_set || !conn.isValid())
        throw Failure("the database was never set up");
    m_store.reset();
    conn.close();
    return connect();
}

void DatabaseWorker::Impl::setLimit(int ms)
{
    QString statement;
    switch (m_dialect) {
    case Database::Dialect::SQLite: statement = QStringLiteral("PRAGMA busy_timeout=%1"); break;
    case Database::Dialect::PostgreSQL: statement = QStringLiteral("SET statement_timeout = %1"); break;
    case Database::Dialect::SqlServer: statement = QStringLiteral("SET LOCK_TIMEOUT %1"); break;
    }
    QSqlQuery limit(db());
    if (!limit.exec(statement.arg(ms)))
        throw Failure(Database::StatementFailed(db(), limit.lastError()));
    m_limitMs = ms;
}

void DatabaseWorker::Impl::limitToDeadline()
{
    const qint64 left = m_deadline.remainingTime();
    if (left == 0)
        throw Failure("its time limit ran out");
    const int wanted = left < 0 ? StatementTimeoutMs : int(std::min<qint64>(left, StatementTimeoutMs));
    if (m_limitMs < 0 || wanted < m_limitMs - LimitToleranceMs || wanted > m_limitMs + LimitToleranceMs)
        setLimit(wanted);
}

DatabaseWorker::Stored DatabaseWorker::Impl::store(const QList<Request> &requests, QDeadlineTimer deadline)
{
    Stored result;
    if (m_activeLock && !m_lockHeld) {
        result.error = QStringLiteral("this server does not hold the active lock");
        result.lockLost = true;
        return result;
    }
    const qint64 asked = MonotonicMs();
    m_deadline = std::min(deadline, QDeadlineTimer(StatementTimeoutMs, Qt::PreciseTimer));
    try {
        result.connectedRows = ensureConnected();
        // All of a batch in one transaction: a batch that fails (and may be
        // tried again) has stored nothing.
        m_commitFailed = false;
        if (requests.size() == 1) {
            qint64 id = 0;
            result.computers.append(storeOne(requests.first(), &id));
            result.ids.append(id);
        } else {
            result.computers = storeMany(requests, &result.ids);
        }
        result.ok = true;
        // The session that holds the lock ran it: the lock was held then.
        if (m_activeLock)
            result.lockProvenAtMs = asked;
        m_timeoutsInARow = 0;
    } catch (const std::exception &e) {
        result.ok = false;
        result.error = QString::fromStdString(e.what());
        result.computers.clear();
        result.ids.clear();
        // A commit that failed is never tried again: nobody can tell for
        // sure that it stored nothing.
        result.timedOut = !m_commitFailed && m_deadline.remainingTime() <= LimitToleranceMs;
        if (lockSessionLost()) {
            // Nothing was committed on the lost session, and no other
            // session may store for this server.
            m_lockHeld = false;
            result.lockLost = true;
            result.timedOut = false;
            qCWarning(lcDb, "The database session that held the active lock is gone: %s", qPrintable(result.error));
            return result;
        }
        // While a lock holds, batch after batch runs out of time: the first
        // says why, the others only under debugging.
        if (!result.timedOut || m_timeoutsInARow++ == 0)
            qCWarning(lcDb, "%lld key request(s) could not be stored: %s",
                      static_cast<long long>(requests.size()), qPrintable(result.error));
        else
            qCDebug(lcDb, "%lld key request(s) could not be stored: %s",
                    static_cast<long long>(requests.size()), qPrintable(result.error));
    }
    return result;
}

std::optional<QString> DatabaseWorker::Impl::storeOne(const Request &request, qint64 *id)
{
    QSqlDatabase conn = db();
    // One statement, committed on its own: it takes the write lock before it
    // reads (waiting on a second program that writes the same file), and it
    // commits when it has run to its end. A commit that fails is the error of
    // that last step, so the rows are read to the end before it counts.
    try {
        limitToDeadline();
        m_store->bindValue(QStringLiteral(":tmp_message"), request.text); // the bytes as received
        m_store->bindValue(QStringLiteral(":tmp_sdatetime"), QDateTime::currentDateTime());
        m_store->bindValue(QStringLiteral(":kc"), QString::fromLatin1(request.kc));
        if (!m_store->exec())
            throw Failure(Database::StatementFailed(conn, m_store->lastError()));
        std::optional<QString> computer;
        while (m_store->next()) {
            computer = m_store->value(0).toString();
            *id = m_store->value(1).toLongLong();
        }
        if (m_store->lastError().isValid())
            throw Failure(Database::StatementFailed(conn, m_store->lastError()));
        m_store->finish();
        return computer;
    } catch (...) {
        if (m_store)
            m_store->finish();
        throw;
    }
}

QList<std::optional<QString>> DatabaseWorker::Impl::storeMany(const QList<Request> &requests, QList<qint64> *ids)
{
    QSqlDatabase conn = db();
    limitToDeadline();
    QString error;
    if (!Database::BeginWrite(conn, m_dialect, &error))
        throw Failure(error);
    // A failed statement ends the transaction before the connection is
    // looked at: PostgreSQL answers nothing else inside a failed one, and
    // the connection would be taken for lost. A statement limit set inside
    // the transaction goes with it.
    bool underWay = true;
    const auto rollBack = [this, &conn, &underWay] {
        conn.rollback();
        underWay = false;
        m_limitMs = -1;
    };
    const auto fail = [&conn, &rollBack](const QSqlError &error) {
        rollBack();
        throw Failure(Database::StatementFailed(conn, error));
    };
    const auto marks = [](qsizetype n, const QString &mark) {
        QStringList all;
        for (qsizetype i = 0; i < n; ++i)
            all << mark;
        return all.join(QLatin1Char(','));
    };
    try {
        // The ids looked up, then the rows inserted, in statements of at
        // most MaxRowsPerStatement each (bound, never pasted into the
        // statement). A statement that cannot be prepared is never run: on
        // PostgreSQL the PREPARE itself may wait on a lock and run out of time.
        QHash<QString, QString> names;
        for (qsizetype start = 0; start < requests.size(); start += MaxRowsPerStatement) {
            const qsizetype n = std::min<qsizetype>(MaxRowsPerStatement, requests.size() - start);
            QSqlQuery lookup(conn);
            limitToDeadline();
            if (!lookup.prepare(QStringLiteral("select computerid, coalesce(computername,'') from workgroup "
                                               "where computerid in (%1)").arg(marks(n, QStringLiteral("?")))))
                fail(lookup.lastError());
            for (qsizetype i = start; i < start + n; ++i)
                lookup.addBindValue(QString::fromLatin1(requests.at(i).kc));
            if (!lookup.exec())
                fail(lookup.lastError());
            while (lookup.next())
                names.insert(lookup.value(0).toString(), lookup.value(1).toString());
            lookup.finish();
        }

        QList<std::optional<QString>> computers;
        QList<qsizetype> rows; // the requests that get a row
        for (qsizetype i = 0; i < requests.size(); ++i) {
            const auto found = names.constFind(QString::fromLatin1(requests.at(i).kc));
            computers.append(found == names.constEnd() ? std::nullopt : std::optional<QString>(*found));
            if (computers.last())
                rows << i;
        }
        const QDateTime now = QDateTime::currentDateTime();
        const bool waiting = keepsWaiting;
        // Each row's id, told apart by its text and computer (the order in
        // which a database returns inserted rows is not promised): the
        // lowest id of equal rows goes to the first of them.
        QHash<QPair<QByteArray, QString>, QList<qint64>> inserted;
        for (qsizetype start = 0; start < rows.size(); start += MaxRowsPerStatement) {
            const qsizetype n = std::min<qsizetype>(MaxRowsPerStatement, rows.size() - start);
            QSqlQuery insert(conn);
            limitToDeadline();
            if (!insert.prepare(Database::InsertRowsStatement(m_dialect, n, waiting)))
                fail(insert.lastError());
            for (qsizetype r = start; r < start + n; ++r) {
                insert.addBindValue(requests.at(rows.at(r)).text); // the bytes as received
                insert.addBindValue(now);
                insert.addBindValue(*computers.at(rows.at(r)));
            }
            limitToDeadline();
            if (!insert.exec())
                fail(insert.lastError());
            while (insert.next())
                inserted[{insert.value(1).toByteArray(), insert.value(2).toString()}].append(insert.value(0).toLongLong());
            if (insert.lastError().isValid())
                fail(insert.lastError());
            insert.finish();
        }
        for (QList<qint64> &same : inserted)
            std::sort(same.begin(), same.end(), std::greater<>()); // taken from the back: lowest first
        ids->clear();
        for (qsizetype i = 0; i < requests.size(); ++i) {
            qint64 id = 0;
            if (computers.at(i)) {
                QList<qint64> &same = inserted[{requests.at(i).text, *computers.at(i)}];
                if (!same.isEmpty())
                    id = same.takeLast();
            }
            ids->append(id);
        }
        // The commit decides: once it went through, the rows are stored
        // whatever the clock says; once it failed, the batch is not tried
        // again.
        if (!conn.commit()) {
            m_commitFailed = true;
            fail(conn.lastError());
        }
        return computers;
    } catch (...) {
        if (underWay)
            rollBack();
        throw;
    }
}

DatabaseWorker::Waiting DatabaseWorker::Impl::loadWaiting(const QString &computer, qint64 afterId, int limit)
{
    Waiting out;
    m_deadline = QDeadlineTimer(StatementTimeoutMs);
    try {
        if (lockSessionLost() || (m_activeLock && !m_lockHeld))
            throw Failure("this server does not hold the active lock");
        ensureConnected();
        if (!keepsWaiting) {
            out.ok = true;
            out.total = 0;
            return out;
        }
        limitToDeadline();
        QSqlDatabase conn = db();
        QSqlQuery page(conn);
        const QString top = m_dialect == Database::Dialect::SqlServer ? QStringLiteral("top (%1) ").arg(limit) : QString();
        const QString tail = m_dialect == Database::Dialect::SqlServer ? QString() : QStringLiteral(" limit %1").arg(limit);
        if (!page.prepare(QStringLiteral("select ") + top +
                          QStringLiteral("id, message, sdatetime from servermessage where delivered = 0 and "
                                         "computer = ? and id > ? order by id") + tail))
            throw Failure(Database::StatementFailed(conn, page.lastError()));
        page.addBindValue(computer);
        page.addBindValue(afterId);
        if (!page.exec())
            throw Failure(Database::StatementFailed(conn, page.lastError()));
        while (page.next())
            out.texts.append({page.value(0).toLongLong(), page.value(1).toByteArray(),
                              page.value(2).toDateTime().toMSecsSinceEpoch()});
        if (page.lastError().isValid())
            throw Failure(Database::StatementFailed(conn, page.lastError()));
        page.finish();
        if (afterId == 0) {
            QSqlQuery count(conn);
            if (!count.prepare(QStringLiteral("select count(*) from servermessage where delivered = 0 and computer = ?")))
                throw Failure(Database::StatementFailed(conn, count.lastError()));
            count.addBindValue(computer);
            if (!count.exec() || !count.next())
                throw Failure(Database::StatementFailed(conn, count.lastError()));
            out.total = count.value(0).toLongLong();
            count.finish();
        }
        out.ok = true;
    } catch (const std::exception &e) {
        out.ok = false;
        out.error = QString::fromStdString(e.what());
        out.texts.clear();
    }
    return out;
}

bool DatabaseWorker::Impl::markDelivered(const QList<qint64> &ids)
{
    m_deadline = QDeadlineTimer(StatementTimeoutMs);
    try {
        if (m_activeLock && !m_lockHeld)
            throw Failure("this server does not hold the active lock");
        ensureConnected();
        if (!keepsWaiting || ids.isEmpty())
            return true;
        QSqlDatabase conn = db();
        for (qsizetype start = 0; start < ids.size(); start += MaxRowsPerStatement) {
            const qsizetype n = std::min<qsizetype>(MaxRowsPerStatement, ids.size() - start);
            QStringList marks;
            for (qsizetype i = 0; i < n; ++i)
                marks << QStringLiteral("?");
            QSqlQuery mark(conn);
            limitToDeadline();
            if (!mark.prepare(QStringLiteral("update servermessage set delivered = 1 where id in (%1)")
                                  .arg(marks.join(QLatin1Char(',')))))
                throw Failure(Database::StatementFailed(conn, mark.lastError()));
            for (qsizetype i = start; i < start + n; ++i)
                mark.addBindValue(ids.at(i));
            if (!mark.exec())
                throw Failure(Database::StatementFailed(conn, mark.lastError()));
        }
        return true;
    } catch (const std::exception &e) {
        // The rows stay waiting: they are sent again, and the issue computer
        // stores each once.
        qCWarning(lcDb, "%lld delivered text(s) could not be marked so: %s", static_cast<long long>(ids.size()),
                  e.what());
        return false;
    }
}

int DatabaseWorker::Impl::prune(const QDateTime &before, int limit)
{
    // Key requests that come meanwhile wait behind it: a table another
    // program holds locked delays them this long at most, then the deletion
    // waits for its next round.
    m_deadline = QDeadlineTimer(PruneTimeLimitMs);
    try {
        if (m_activeLock && !m_lockHeld)
            return 0; // the active server of the pair keeps the table tidy
        ensureConnected();
        QSqlDatabase conn = db();
        limitToDeadline();
        // Texts still waiting for their issue computer are never deleted.
        const QString sql =
            m_dialect == Database::Dialect::SqlServer
                ? QStringLiteral("delete top (%1) from servermessage where delivered <> 0 and sdatetime < ?").arg(limit)
                : QStringLiteral("delete from servermessage where id in (select id from servermessage where "
                                 "delivered <> 0 and sdatetime < ? order by id limit %1)")
                      .arg(limit);
        QSqlQuery remove(conn);
        if (!remove.prepare(sql))
            throw Failure(Database::StatementFailed(conn, remove.lastError()));
        remove.addBindValue(before);
        if (!remove.exec())
            throw Failure(Database::StatementFailed(conn, remove.lastError()));
        return remove.numRowsAffected();
    } catch (const std::exception &e) {
        qCWarning(lcDb, "Deleting key requests stored before %s failed: %s",
                  qPrintable(before.toString(Qt::ISODate)), e.what());
        return -1;
    }
}

DatabaseWorker::Lock DatabaseWorker::Impl::tryLock()
{
    if (m_lockHeld)
        return checkLock();
    Lock result;
    try {
        if (!m_activeLock)
            throw Failure("the database is not set up for an active and a standby server");
        ensureConnected();
        m_deadline = QDeadlineTimer(StatementTimeoutMs);
        limitToDeadline();
        const qint64 asked = MonotonicMs();
        QSqlQuery take(db());
        if (!take.exec(QStringLiteral("select pg_try_advisory_lock(%1)").arg(ActiveLockKey)) || !take.next())
            throw Failure(Database::StatementFailed(db(), take.lastError()));
        result.held = take.value(0).toBool();
        take.finish();
        if (result.held) {
            result.provenAtMs = asked;
            m_lockHeld = true;
            result.rows = readRegistry(); // what changed while this server waited
            qCInfo(lcDb, "This server holds the active lock now");
        }
        m_lockFailuresInARow = 0;
    } catch (const std::exception &e) {
        result.held = false;
        result.error = QString::fromStdString(e.what());
        // Once a second while the database is away: the first says why.
        if (m_lockFailuresInARow++ == 0)
            qCWarning(lcDb, "The active lock cannot be tried: %s", qPrintable(result.error));
    }
    return result;
}

DatabaseWorker::Lock DatabaseWorker::Impl::checkLock()
{
    Lock result;
    if (!m_lockHeld) {
        result.error = QStringLiteral("this server does not hold the active lock");
        return result;
    }
    QSqlQuery check(db());
    m_deadline = QDeadlineTimer(StatementTimeoutMs);
    try {
        if (!db().isOpen())
            throw Failure("the database connection is closed");
        limitToDeadline();
        const qint64 asked = MonotonicMs();
        if (!check.exec(QStringLiteral("select count(*) from pg_locks where locktype = 'advisory' "
                                       "and pid = pg_backend_pid() and granted")) ||
            !check.next())
            throw Failure(Database::StatementFailed(db(), check.lastError()));
        result.held = check.value(0).toInt() > 0;
        if (result.held)
            result.provenAtMs = asked;
        else
            result.error = QStringLiteral("the session no longer holds the active lock");
    } catch (const std::exception &e) {
        result.error = QString::fromStdString(e.what());
    }
    check.finish();
    if (!result.held) {
        qCWarning(lcDb, "The active lock is lost: %s", qPrintable(result.error));
        dropLock();
    }
    return result;
}

void DatabaseWorker::Impl::dropLock()
{
    // Given back at once where the session still answers: a closed
    // connection's session (and its lock) ends only when the server
    // notices, a moment later.
    if (m_lockHeld && db().isOpen()) {
        QSqlQuery unlock(db());
        if (!unlock.exec(QStringLiteral("select pg_advisory_unlock_all()")))
            qCDebug(lcDb, "The active lock goes with the session: %s", qPrintable(unlock.lastError().text()));
    }
    m_lockHeld = false;
    m_store.reset();
    if (QSqlDatabase::contains(m_connName))
        db().close(); // the session ends, and with it the lock
}

DatabaseWorker::DatabaseWorker(QObject *parent) : QObject(parent)
{
    m_impl = new Impl(QStringLiteral("ifserver-worker-%1").arg(quintptr(this), 0, 16));
    m_thread.setObjectName(QStringLiteral("database"));
    m_impl->moveToThread(&m_thread);
    m_thread.start();
}

DatabaseWorker::~DatabaseWorker()
{
    // In the worker's own thread, after whatever was asked before.
    Impl *impl = m_impl;
    QMetaObject::invokeMethod(impl, [impl] { delete impl; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

QFuture<DatabaseWorker::Opened> DatabaseWorker::open(const DatabaseTarget &target)
{
    Impl *impl = m_impl;
    return RunOn<Opened>(impl, [impl, target] { return impl->open(target); });
}


void DatabaseWorker::store(const QList<Request> &requests, QDeadlineTimer deadline, QObject *context,
                           std::function<void(Stored)> done)
{
    Impl *impl = m_impl;
    QPointer<QObject> target(context);
    QMetaObject::invokeMethod(
        impl,
        [impl, requests, deadline, target, done]() {
            const Stored result = impl->store(requests, deadline);
            QObject *receiver = target.data();
            if (receiver)
                QMetaObject::invokeMethod(receiver, [done, result]() { done(result); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

bool DatabaseWorker::keepsWaiting() const { return m_impl->keepsWaiting; }

void DatabaseWorker::loadWaiting(const QString &computer, qint64 afterId, int limit, QObject *context,
                                 std::function<void(Waiting)> done)
{
    Impl *impl = m_impl;
    QPointer<QObject> target(context);
    QMetaObject::invokeMethod(
        impl,
        [impl, computer, afterId, limit, target, done]() {
            const Waiting result = impl->loadWaiting(computer, afterId, limit);
            if (QObject *receiver = target.data())
                QMetaObject::invokeMethod(receiver, [done, result]() { done(result); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void DatabaseWorker::markDelivered(const QList<qint64> &ids, QObject *context, std::function<void(bool)> done)
{
    Impl *impl = m_impl;
    QPointer<QObject> target(context);
    QMetaObject::invokeMethod(
        impl,
        [impl, ids, target, done]() {
            const bool ok = impl->markDelivered(ids);
            if (QObject *receiver = target.data())
                QMetaObject::invokeMethod(receiver, [done, ok]() { done(ok); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

QFuture<int> DatabaseWorker::prune(const QDateTime &before, int limit)
{
    Impl *impl = m_impl;
    return RunOn<int>(impl, [impl, before, limit] { return impl->prune(before, limit); });
}

QFuture<DatabaseWorker::Lock> DatabaseWorker::tryLock()
{
    Impl *impl = m_impl;
    return RunOn<Lock>(impl, [impl] { return impl->tryLock(); });
}

QFuture<DatabaseWorker::Lock> DatabaseWorker::checkLock()
{
    Impl *impl = m_impl;
    return RunOn<Lock>(impl, [impl] { return impl->checkLock(); });
}

QFuture<bool> DatabaseWorker::dropLock()
{
    Impl *impl = m_impl;
    return RunOn<bool>(impl, [impl] {
        impl->dropLock();
        return true;
    });
}
