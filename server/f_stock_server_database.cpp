// The database connection `conn` and the statements of the server.
#include "f_stock_server.h"

#include "database.h"
#include "failure.h"
#include "logging.h"
#include "thesystem.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlQueryModel>
#include <QSqlRecord>

using namespace TheSystem;

namespace {

// Fetches the named connection without opening it; opening is left to Database::Open.
QSqlDatabase conn(const QString &name) { return QSqlDatabase::database(name, false); }

} // namespace

void TForm_server::ConnectDatabase()
{
    // An earlier connection under the same name is dropped so that it can be set up again from the
    // current settings.
    if (QSqlDatabase::contains(m_connName))
        QSqlDatabase::removeDatabase(m_connName);
#ifdef IFSERVER_PLAIN_EDITION
    const bool embedded = false;
#else
    // Connection type 0 selects the embedded file; the plain edition always uses the database
    // server.
    const bool embedded = settings.conn_type == 0;
#endif
    if (embedded) {
        QString file = settings.database;
        // Only this exact name, compared case-sensitively, is looked up in the program's folder;
        // any other name is used as given.
        if (file == QLatin1String("RV3000.MDB"))
            file = QCoreApplication::applicationDirPath() + QLatin1Char('/') + file;
        Database::AddEmbedded(m_connName, file);
    } else {
        Database::AddServer(m_connName, settings.server);
    }
    QSqlDatabase db = conn(m_connName);
    QString error;
    if (!Database::Open(db, &error))
        throw Failure(error.toStdString());
    // Records the file as opened so EnsureConnected can later tell whether it was deleted or
    // replaced.
    m_openFile = Database::OpenedFile(db);
    connAfterConnect();
}

void TForm_server::EnsureConnected()
{
    QSqlDatabase db = conn(m_connName);
    if (db.isOpen() && m_openFile) {
        // Rows written into a file that was deleted or replaced are lost.
        const Database::FileState state = Database::Check(*m_openFile);
        if (state != Database::FileState::Same) {
            qCWarning(lcDatabase, "The database file %s was %s while open; opening it anew",
                      qPrintable(m_openFile->path),
                      state == Database::FileState::Gone ? "deleted" : "replaced");
            // The model and the statement are released before the close, so no query runs on the
            // old file; the connection is opened anew below.
            Q_computer->clear();
            Q_message.reset();
            db.close();
            m_openFile.reset();
        }
    }
    if (db.isOpen())
        return;
    // An invalid connection means ConnectDatabase never added one under this name.
    if (!db.isValid())
        throw Failure("the database was never set up");
    QString error;
    if (!Database::Open(db, &error))
        throw Failure(error.toStdString());
    m_openFile = Database::OpenedFile(db);
    connAfterConnect();
}

void TForm_server::connAfterConnect()
{
    try {
        QSqlDatabase db = conn(m_connName);
        QSqlQuery rows(db);
        if (!rows.exec(QStringLiteral("select * from workgroup")))
            Database::RaiseFailure(db, rows.lastError());
        Q_computer->setQuery(std::move(rows));
        // QSqlQueryModel fetches rows lazily; fetching them all makes rowCount the full number of
        // registry rows.
        while (Q_computer->canFetchMore())
            Q_computer->fetchMore();
        // The first row becomes current, or -1 when the table is empty.
        Q_computerRow = Q_computer->rowCount() > 0 ? 0 : -1;

        // Reset before preparing, so a failure below leaves no statement from an earlier connect;
        // StoreForComputer then throws "not ready".
        Q_message.reset();
        QSqlQuery select(db);
        // A condition that matches no row: the query only checks that the table can be read and
        // returns no data.
        if (!select.exec(QStringLiteral("select * from workgroup where 1=3")))
            Database::RaiseFailure(db, select.lastError());
        // KC is bound, never pasted into the statement.
        QSqlQuery store(db);
        m_dialect = Database::DialectOf(db);
        if (!store.prepare(Database::StoreForComputerStatement(m_dialect)))
            Database::RaiseFailure(db, store.lastError());
        Q_message = std::move(store);
#ifndef IFSERVER_PLAIN_EDITION
        // Opens the issue-computer connections only when the registry has rows.
        if (Q_computer->rowCount() > 0)
            PreConnect();
#endif
    } catch (const std::exception &) {
        // ends silently; the steps after the failing one do not run
    }
}

std::optional<QString> TForm_server::StoreForComputer(const QByteArray &kc, const QByteArray &text)
{
    EnsureConnected();
    // Empty when connAfterConnect failed before the statement was prepared.
    if (!Q_message)
        throw Failure("the message statement is not ready");
    QSqlDatabase db = conn(m_connName);
    // SQLite: the statement reads, then writes; with the write lock taken
    // first, a second program writing the same file only makes it wait.
    const bool ownTransaction = m_dialect == Database::Dialect::SQLite;
    if (ownTransaction)
        Database::BeginWrite(db, m_dialect);
    try {
        Q_message->bindValue(QStringLiteral(":tmp_message"), text); // the bytes as received
        Q_message->bindValue(QStringLiteral(":tmp_sdatetime"), QDateTime::currentDateTime());
        // The computer id is bound as Latin-1 text, one character per byte.
        Q_message->bindValue(QStringLiteral(":kc"), QString::fromLatin1(kc));
        if (!Q_message->exec())
            Database::RaiseFailure(db, Q_message->lastError());
        std::optional<QString> computer;
        // The first column of the first row gives the computer's name; no row means no registered
        // computer matches `kc`.
        if (Q_message->next())
            computer = Q_message->value(0).toString();
        // Releases the statement's result before the commit.
        Q_message->finish();
        if (ownTransaction && !db.commit())
            Database::RaiseFailure(db, db.lastError());
        return computer;
    } catch (...) {
        Q_message->finish();
        if (ownTransaction)
            db.rollback();
        // Rolls back the write begun above and rethrows, so the caller still sees the failure.
        throw;
    }
}
