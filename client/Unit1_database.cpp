// The client's database: its own table of key messages (servermessage).
#include "Unit1.h"

#include "database.h"
#include "failure.h"

#include <QDateTime>
#include <QHostInfo>
#include <QSqlError>
#include <QVariant>

// Looks the named connection up without opening it (second argument false), so that opening is
// left to Open and EnsureConnected.
QSqlDatabase TForm1::db() const { return QSqlDatabase::database(m_connName, false); }

bool TForm1::ConnectDatabase(QString *error)
{
    // The prepared queries belong to the old connection, so they are dropped before removeDatabase
    // discards it and AddServer registers it again from the settings.
    m_insert.reset();
    m_next.reset();
    m_delete.reset();
    if (QSqlDatabase::contains(m_connName))
        QSqlDatabase::removeDatabase(m_connName);
    Database::AddServer(m_connName, settings.database);
    QSqlDatabase conn = db();
    if (!Database::Open(conn, error))
        return false;
    // Preparing the three statements may throw; the text goes to *error instead, so callers only
    // ever see false.
    try {
        EnsureConnected();
    } catch (const std::exception &e) {
        if (error)
            *error = QString::fromStdString(e.what());
        return false;
    }
    return true;
}

void TForm1::EnsureConnected()
{
    QSqlDatabase conn = db();
    // A closed connection drops the prepared queries and is opened again; an invalid one or a
    // failed open throws Failure with the error text (empty for an invalid connection).
    if (!conn.isOpen()) {
        m_insert.reset();
        m_next.reset();
        m_delete.reset();
        QString error;
        if (!conn.isValid() || !Database::Open(conn, &error))
            throw Failure(error.toStdString());
    }
    // The three queries are assigned together at the end, so a set m_insert stands for all three
    // being prepared on the open connection.
    if (m_insert)
        return;
    // The oldest waiting message of this computer, in the database's dialect.
    const QString next = Database::DialectOf(conn) == Database::Dialect::SqlServer
                             ? QStringLiteral("select top 1 id, message from servermessage "
                                              "where computer = :a order by sdatetime, id")
                             : QStringLiteral("select id, message from servermessage "
                                              "where computer = :a order by sdatetime, id limit 1");
    QSqlQuery insert(conn), pick(conn), remove(conn);
    if (!insert.prepare(QStringLiteral("insert into servermessage(message,sdatetime,computer) "
                                       "values(:tmp_message,:tmp_sdatetime,:tmp_computer)")))
        Database::RaiseFailure(conn, insert.lastError());
    if (!pick.prepare(next))
        Database::RaiseFailure(conn, pick.lastError());
    if (!remove.prepare(QStringLiteral("delete from servermessage where id = :id")))
        Database::RaiseFailure(conn, remove.lastError());
    m_insert = std::move(insert);
    m_next = std::move(pick);
    m_delete = std::move(remove);
}

void TForm1::StoreMessage(const QByteArray &text)
{
    EnsureConnected();
    m_insert->bindValue(QStringLiteral(":tmp_message"), text);
    m_insert->bindValue(QStringLiteral(":tmp_sdatetime"), QDateTime::currentDateTime());
    m_insert->bindValue(QStringLiteral(":tmp_computer"), QHostInfo::localHostName());
    if (!m_insert->exec())
        Database::RaiseFailure(db(), m_insert->lastError());
}

// Gives the oldest row of this computer, ordered by sdatetime and then id when two share a time,
// or nullopt when none waits. A NULL message column gives a row with no message, unlike an empty
// text.
std::optional<TForm1::Message> TForm1::NextMessage()
{
    EnsureConnected();
    m_next->bindValue(QStringLiteral(":a"), ComputerName);
    if (!m_next->exec())
        Database::RaiseFailure(db(), m_next->lastError());
    std::optional<Message> row;
    if (m_next->next()) {
        row = Message{m_next->value(0).toLongLong(), std::nullopt};
        if (!m_next->value(1).isNull())
            row->message = m_next->value(1).toByteArray();
    }
    // Releases the result set so that the same prepared query can run again on the next call.
    m_next->finish();
    return row;
}

void TForm1::DeleteMessage(qint64 id)
{
    EnsureConnected();
    m_delete->bindValue(QStringLiteral(":id"), id);
    if (!m_delete->exec())
        Database::RaiseFailure(db(), m_delete->lastError());
}

// Deletes only this computer's rows; a failed prepare goes unchecked here and shows as the exec
// failure.
void TForm1::ClearMessages()
{
    EnsureConnected();
    QSqlQuery clear(db());
    clear.prepare(QStringLiteral("delete from servermessage where computer = :a"));
    clear.bindValue(QStringLiteral(":a"), ComputerName);
    if (!clear.exec())
        Database::RaiseFailure(db(), clear.lastError());
}
