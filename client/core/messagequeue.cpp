/*
 * Keeps the waiting key messages in the table servermessage, working on a thread of its own. Each
 * public call posts work to Impl on that thread, through RunOn for a future or, for store, a
 * queued call whose callback runs there. Impl owns a named connection and prepared statements,
 * which connect sets up lazily and close drops. Every operation runs inside attempt, turning a
 * thrown exception into a failed Result. open must run first: until then each call fails with "the
 * database was never set up".
 */
#include "client/core/messagequeue.h"

#include "client/core/clientlogging.h"
#include "common/failure.h"
#include "common/runon.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

// Lives on the queue's thread; so does its connection.
class MessageQueue::Impl : public QObject
{
public:
    explicit Impl(QString connName) : m_connName(std::move(connName)) {}
    ~Impl() override { close(); }

    // The old connection and statements go first, since the name is reused. m_set stays true even
    // when the first connect fails, so later calls try again.
    Result open(const Database::ServerSettings &settings, const QString &computer)
    {
        close();
        m_computer = computer;
        Database::AddServer(m_connName, settings);
        m_set = true;
        return attempt([this] { connect(); });
    }

    // All texts go in one transaction: any failure rolls back every row and identity of the batch
    // and clears duplicate, so duplicate holds either one flag per text, in order, or none.
    Stored store(const QList<Incoming> &texts)
    {
        Stored out;
        out.result = attempt([&] {
            connect();
            QSqlDatabase conn = db();
            QString error;
            if (!Database::BeginWrite(conn, m_dialect, &error))
                throw Failure(error);
            try {
                const QDateTime now = QDateTime::currentDateTime();
                for (const Incoming &in : texts) {
                    bool duplicate = false;
                    // Without m_remember (its table or statement could not be made) each text is
                    // stored. The insert adds the identity only when it is absent, so 0 rows
                    // affected means it was seen within ReceivedKeptDays and the text is skipped.
                    if (!in.ident.isEmpty() && m_remember) {
                        // A text sent again (its confirmation was lost) is
                        // not stored twice: it would make a second card.
                        m_remember->bindValue(0, in.ident);
                        m_remember->bindValue(1, now);
                        m_remember->bindValue(2, in.ident);
                        if (!m_remember->exec())
                            throw Failure(Database::StatementFailed(conn, m_remember->lastError()));
                        duplicate = m_remember->numRowsAffected() == 0;
                    }
                    out.duplicate << duplicate;
                    if (duplicate)
                        continue;
                    QSqlQuery &insert = *m_insert;
                    insert.bindValue(QStringLiteral(":tmp_message"), in.text);
                    insert.bindValue(QStringLiteral(":tmp_sdatetime"), now);
                    insert.bindValue(QStringLiteral(":tmp_computer"), m_computer);
                    if (!insert.exec())
                        throw Failure(Database::StatementFailed(conn, insert.lastError()));
                }
                if (!conn.commit())
                    throw Failure(Database::StatementFailed(conn, conn.lastError()));
            } catch (...) {
                conn.rollback();
                throw;
            }
        });
        if (!out.result.ok)
            out.duplicate.clear();
        return out;
    }

    // Reads up to JunkPerStep oldest rows in order; the first that judges as a key message is
    // returned but stays in the table until remove, while the junk rows read before it are
    // deleted.
    Next next()
    {
        Next out;
        out.result = attempt([&] {
            connect();
            QSqlQuery &pick = *m_next;
            pick.bindValue(QStringLiteral(":a"), m_computer);
            if (!pick.exec())
                throw Failure(Database::StatementFailed(db(), pick.lastError()));
            QList<qint64> junk;
            while (pick.next()) {
                const qint64 id = pick.value(0).toLongLong();
                const std::optional<QByteArray> text =
                    pick.value(1).isNull() ? std::nullopt : std::optional<QByteArray>(pick.value(1).toByteArray());
                const Judgement judged = JudgeKeyMessage(text);
                if (judged.message) {
                    out.id = id;
                    out.text = *text;
                    out.message = judged.message;
                    break;
                }
                junk << id;
                out.skipped << Skipped{text, judged.junk};
            }
            // If no message was found and fewer than JunkPerStep rows came back, every waiting row
            // was read; if all JunkPerStep rows were junk, moreJunk tells the caller that more may
            // remain.
            const bool readAll = !out.message && junk.size() < JunkPerStep;
            // finish releases the result set before the delete runs on the same connection.
            pick.finish();
            removeAll(junk);
            out.moreJunk = !out.message && !readAll;
        });
        // A failure reports neither a message nor skipped rows.
        if (!out.result.ok) {
            out.message.reset();
            out.skipped.clear();
        }
        return out;
    }

    Result remove(qint64 id)
    {
        return attempt([&] {
            connect();
            m_delete->bindValue(QStringLiteral(":id"), id);
            if (!m_delete->exec())
                throw Failure(Database::StatementFailed(db(), m_delete->lastError()));
        });
    }

    Result clear()
    {
        return attempt([&] {
            connect();
            // Prepared on each call, unlike the statements kept by connect.
            QSqlQuery clear(db());
            if (!clear.prepare(QStringLiteral("delete from servermessage where computer = :a")))
                throw Failure(Database::StatementFailed(db(), clear.lastError()));
            clear.bindValue(QStringLiteral(":a"), m_computer);
            if (!clear.exec())
                throw Failure(Database::StatementFailed(db(), clear.lastError()));
        });
    }

    Count count()
    {
        Count out;
        out.result = attempt([&] {
            connect();
            QSqlQuery count(db());
            if (!count.prepare(QStringLiteral("select count(*) from servermessage where computer = :a")))
                throw Failure(Database::StatementFailed(db(), count.lastError()));
            count.bindValue(QStringLiteral(":a"), m_computer);
            if (!count.exec() || !count.next())
                throw Failure(Database::StatementFailed(db(), count.lastError()));
            out.waiting = count.value(0).toLongLong();
        });
        return out;
    }

private:
    // false: the connection is looked up but not opened here.
    QSqlDatabase db() const { return QSqlDatabase::database(m_connName, false); }

    template <typename Work>
    Result attempt(Work work)
    {
        // Any std::exception from the work is logged and becomes {false, its message}; other
        // exceptions are not caught.
        try {
            work();
            return {true, {}};
        } catch (const std::exception &e) {
            const QString error = QString::fromStdString(e.what());
            qCWarning(lcQueue, "Database: %s", qPrintable(error));
            return {false, error};
        }
    }

    void close()
    {
        // Statements are reset before removeDatabase, as Qt expects no query to still use a
        // connection it removes.
        m_insert.reset();
        m_next.reset();
        m_delete.reset();
        m_remember.reset();
        if (QSqlDatabase::contains(m_connName)) {
            db().close();
            QSqlDatabase::removeDatabase(m_connName);
        }
    }

    // Opens the connection when it is closed and prepares the statements.
    // Throws Failure with the driver's message.
    void connect()
    {
        QSqlDatabase conn = db();
        // m_insert is moved in last, so it is set only after a complete set-up; after any throw
        // the next call starts again from here.
        if (conn.isOpen() && m_insert)
            return;
        if (!m_set || !conn.isValid())
            throw Failure("the database was never set up");
        m_insert.reset();
        m_next.reset();
        m_delete.reset();
        m_remember.reset();
        QString error;
        if (!conn.isOpen() && !Database::Open(conn, &error))
            throw Failure(error);
        // The dialect is kept for BeginWrite in store.
        const Database::Dialect dialect = m_dialect = Database::DialectOf(conn);
        // A statement that waits on a lock or a slow server fails in time.
        QSqlQuery limit(conn);
        const QString setLimit = dialect == Database::Dialect::PostgreSQL
                                     ? QStringLiteral("SET statement_timeout = %1")
                                 : dialect == Database::Dialect::SqlServer ? QStringLiteral("SET LOCK_TIMEOUT %1")
                                                                           : QStringLiteral("PRAGMA busy_timeout=%1");
        if (!limit.exec(setLimit.arg(StatementTimeoutMs)))
            throw Failure(Database::StatementFailed(conn, limit.lastError()));
        // Rows come and go: a small page cache serves, and the client's
        // memory does not grow with the table.
        if (dialect == Database::Dialect::SQLite && !limit.exec(QStringLiteral("PRAGMA cache_size=-256")))
            throw Failure(Database::StatementFailed(conn, limit.lastError()));
        // The oldest waiting messages of this computer, in the database's dialect.
        const QString next = dialect == Database::Dialect::SqlServer
                                 ? QStringLiteral("select top %1 id, message from servermessage "
                                                  "where computer = :a order by sdatetime, id")
                                 : QStringLiteral("select id, message from servermessage "
                                                  "where computer = :a order by sdatetime, id limit %1");
        // id breaks ties in the order, since every text of one store shares one time.
        QSqlQuery insert(conn), pick(conn), remove(conn);
        if (!insert.prepare(QStringLiteral("insert into servermessage(message,sdatetime,computer) "
                                           "values(:tmp_message,:tmp_sdatetime,:tmp_computer)")))
            throw Failure(Database::StatementFailed(conn, insert.lastError()));
        if (!pick.prepare(next.arg(JunkPerStep)))
            throw Failure(Database::StatementFailed(conn, pick.lastError()));
        if (!remove.prepare(QStringLiteral("delete from servermessage where id = :id")))
            throw Failure(Database::StatementFailed(conn, remove.lastError()));
        pick.setForwardOnly(true);
        // A failure here leaves m_remember empty but does not fail the connection.
        rememberReceived(conn, dialect);
        m_insert = std::move(insert);
        m_next = std::move(pick);
        m_delete = std::move(remove);
        qCInfo(lcQueue, "Connected to the database (%s)", qPrintable(conn.driverName()));
    }

    // The identities of received texts: the table is made where it is
    // missing (a database from before it), and those older than
    // ReceivedKeptDays go. Without it texts are stored as they come.
    void rememberReceived(QSqlDatabase conn, Database::Dialect dialect)
    {
        QSqlQuery q(conn);
        if (!q.exec(Database::ReceivedTableStatement(dialect))) {
            qCWarning(lcQueue, "The table messagereceived cannot be made (%s): a text the interface server sends "
                               "again may be stored twice",
                      qPrintable(q.lastError().text()));
            return;
        }
        QSqlQuery prune(conn);
        if (prune.prepare(QStringLiteral("delete from messagereceived where rdatetime < ?"))) {
            prune.addBindValue(QDateTime::currentDateTime().addDays(-ReceivedKeptDays));
            if (!prune.exec())
                qCWarning(lcQueue, "Old identities of received texts stay: %s", qPrintable(prune.lastError().text()));
        }
        QSqlQuery remember(conn);
        // PostgreSQL is given casts so the bare parameters in the select list have types.
        const QString values = dialect == Database::Dialect::PostgreSQL
                                   ? QStringLiteral("cast(? as varchar(64)), cast(? as timestamp)")
                                   : QStringLiteral("?, ?");
        if (!remember.prepare(QStringLiteral("insert into messagereceived(ident, rdatetime) select ") + values +
                              QStringLiteral(" where not exists (select 1 from messagereceived where ident = ?)"))) {
            qCWarning(lcQueue, "Received texts cannot be told apart: %s", qPrintable(remember.lastError().text()));
            return;
        }
        m_remember = std::move(remember);
    }

    // Deletes the rows in one statement (ids bound, never pasted in).
    void removeAll(const QList<qint64> &ids)
    {
        // An empty list sends no statement, since "in ()" is no valid SQL.
        if (ids.isEmpty())
            return;
        QStringList marks;
        for (qsizetype i = 0; i < ids.size(); ++i)
            marks << QStringLiteral("?");
        QSqlQuery remove(db());
        if (!remove.prepare(QStringLiteral("delete from servermessage where id in (%1)").arg(marks.join(QLatin1Char(',')))))
            throw Failure(Database::StatementFailed(db(), remove.lastError()));
        for (qint64 id : ids)
            remove.addBindValue(id);
        if (!remove.exec())
            throw Failure(Database::StatementFailed(db(), remove.lastError()));
    }

    QString m_connName;
    QString m_computer;
    bool m_set = false;
    Database::Dialect m_dialect = Database::Dialect::SQLite;
    std::optional<QSqlQuery> m_insert, m_next, m_delete, m_remember;
};

MessageQueue::MessageQueue(QObject *parent) : QObject(parent)
{
    // The object's address in hex makes the name differ between queues in one process.
    m_impl = new Impl(QStringLiteral("ifclient-queue-%1").arg(quintptr(this), 0, 16));
    m_thread.setObjectName(QStringLiteral("database"));
    m_impl->moveToThread(&m_thread);
    m_thread.start();
}

MessageQueue::~MessageQueue()
{
    Impl *impl = m_impl;
    // Impl is deleted on its own thread, where its connection lives, and the caller waits for that
    // before the thread stops; this must not run on the database thread itself, or it would wait
    // on itself.
    QMetaObject::invokeMethod(impl, [impl] { delete impl; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

QFuture<MessageQueue::Result> MessageQueue::open(const Database::ServerSettings &settings, const QString &computer)
{
    Impl *impl = m_impl;
    return RunOn<Result>(impl, [impl, settings, computer] { return impl->open(settings, computer); });
}

void MessageQueue::store(const QList<Incoming> &texts, std::function<void(Stored)> done)
{
    Impl *impl = m_impl;
    // done runs on the database thread, not the caller's.
    QMetaObject::invokeMethod(impl, [impl, texts, done = std::move(done)] { done(impl->store(texts)); },
                              Qt::QueuedConnection);
}

QFuture<MessageQueue::Next> MessageQueue::next()
{
    Impl *impl = m_impl;
    return RunOn<Next>(impl, [impl] { return impl->next(); });
}

QFuture<MessageQueue::Result> MessageQueue::remove(qint64 id)
{
    Impl *impl = m_impl;
    return RunOn<Result>(impl, [impl, id] { return impl->remove(id); });
}

QFuture<MessageQueue::Result> MessageQueue::clear()
{
    Impl *impl = m_impl;
    return RunOn<Result>(impl, [impl] { return impl->clear(); });
}

QFuture<MessageQueue::Count> MessageQueue::count()
{
    Impl *impl = m_impl;
    return RunOn<Count>(impl, [impl] { return impl->count(); });
}
