#include "common/database.h"

#include "common/logging.h"

#include "common/failure.h"
#include "common/profilefile.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUrl>
#include <cstdio>
#include <sys/stat.h>

// The schema is a resource of a static library: linked in only when named.
static void initSchemaResource()
{
    // The macro declares a function at global scope, so it is called here, outside the namespace,
    // and again before every schema read.
    Q_INIT_RESOURCE(schema);
}

namespace Database
{

ServerSettings ServerSettings::Read(const ProfileFile &ini)
{
    // A default-built ServerSettings supplies the fallback for each key left out of the [sys]
    // section.
    const ServerSettings d;
    ServerSettings s;
    s.driver = ini.readString("sys", "driver", d.driver);
    s.dataSource = ini.readString("sys", "Data Source", d.dataSource);
    s.initialCatalog = ini.readString("sys", "Initial Catalog", d.initialCatalog);
    s.userId = ini.readString("sys", "User ID", d.userId);
    s.password = ini.readString("sys", "password", d.password);
    return s;
}

// Tells a dead connection from a failed statement: if even "select 1" fails, the connection is
// closed, so later isOpen() checks see it; the caller always gets the original error text.
QString StatementFailed(QSqlDatabase db, const QSqlError &error)
{
    if (!db.isOpen()) // the driver found the connection lost already
        return error.text();
    QSqlQuery ping(db);
    if (!ping.exec(QStringLiteral("select 1")))
        db.close();
    return error.text();
}

QSqlDatabase AddEmbedded(const QString &connectionName, const QString &file)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    // A URI keeps "#" or "?" in the path from cutting off the options.
    QUrl uri = QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath());
    // mode=rw opens the file for reading and writing but never creates it, so a mistyped path
    // fails instead of making an empty database.
    uri.setQuery(QStringLiteral("mode=rw"));
    // An empty name stays empty rather than becoming the absolute current folder, so Open can
    // refuse it.
    db.setDatabaseName(file.isEmpty() ? QString() : uri.toString(QUrl::FullyEncoded));
    db.setConnectOptions(
        QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1").arg(BusyTimeoutMs));
    return db;
}

// Host and port from a Data Source. A comma wins ("db, 1433" gives db and 1433); otherwise a
// single colon splits ("db:5432"), while "::1", with two colons, stays whole. A part after the
// separator that is no number leaves the host whole and the port -1.
static void splitHostPort(const QString &source, QString *host, int *port)
{
    *host = source.trimmed();
    *port = -1;
    qsizetype at = host->lastIndexOf(QLatin1Char(','));
    if (at < 0 && host->count(QLatin1Char(':')) == 1)
        at = host->indexOf(QLatin1Char(':'));
    if (at < 0)
        return;
    bool ok = false;
    const int p = host->mid(at + 1).trimmed().toInt(&ok);
    if (ok) {
        *port = p;
        host->truncate(at);
        *host = host->trimmed();
    }
}

// Braces are needed for a value with ;, { or }, or with outer blanks, and a } inside is doubled:
// pa}s;s becomes {pa}}s;s}. Other values pass unchanged.
QString OdbcQuote(const QString &value)
{
    const bool needs = value.contains(QLatin1Char(';')) || value.contains(QLatin1Char('{')) ||
                       value.contains(QLatin1Char('}')) || value != value.trimmed();
    if (!needs)
        return value;
    QString quoted = value;
    quoted.replace(QStringLiteral("}"), QStringLiteral("}}"));
    return QLatin1Char('{') + quoted + QLatin1Char('}');
}

QSqlDatabase AddServer(const QString &connectionName, const ServerSettings &s)
{
    // An empty driver means QPSQL; the name is upper-cased, so qsqlite selects the embedded file
    // too.
    const QString driver =
        s.driver.trimmed().isEmpty() ? QStringLiteral("QPSQL") : s.driver.trimmed().toUpper();
    if (driver == QLatin1String("QSQLITE"))
        return AddEmbedded(connectionName, s.initialCatalog);

    QSqlDatabase db = QSqlDatabase::addDatabase(driver, connectionName);
    if (driver == QLatin1String("QODBC")) {
        // The driver puts "DSN=" in front of the name unless it already holds
        // a whole connection string (DRIVER=... or SERVER=...). Login and
        // password go into the string, quoted, not through the driver's
        // own unquoted UID=/PWD= suffix.
        QString cs = s.dataSource.contains(QLatin1String("DRIVER="), Qt::CaseInsensitive) ||
                             s.dataSource.contains(QLatin1String("SERVER="), Qt::CaseInsensitive)
                         ? s.dataSource
                         : OdbcQuote(s.dataSource);
        if (!s.initialCatalog.isEmpty())
            cs += QStringLiteral(";DATABASE=") + OdbcQuote(s.initialCatalog);
        if (!s.userId.isEmpty())
            cs += QStringLiteral(";UID=") + OdbcQuote(s.userId);
        if (!s.password.isEmpty())
            cs += QStringLiteral(";PWD=") + OdbcQuote(s.password);
        db.setDatabaseName(cs);
        db.setConnectOptions(
            QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=%1;SQL_ATTR_CONNECTION_TIMEOUT=%1")
                .arg(ConnectTimeoutSeconds));
        return db;
    }
    QString host;
    int port = -1;
    splitHostPort(s.dataSource, &host, &port);
    db.setHostName(host);
    // The port stays the driver's default unless a positive number was given.
    if (port > 0)
        db.setPort(port);
    db.setDatabaseName(s.initialCatalog);
    db.setUserName(s.userId);
    db.setPassword(s.password);
    // Only QPSQL gets a connect timeout here; drivers other than QPSQL and QODBC keep their own
    // defaults.
    if (driver == QLatin1String("QPSQL"))
        db.setConnectOptions(QStringLiteral("connect_timeout=%1").arg(ConnectTimeoutSeconds));
    return db;
}

bool Open(QSqlDatabase &db, QString *error)
{
    // Every failure closes the handle, so a half-opened connection is never left behind; error may
    // be null.
    const auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        db.close();
        return false;
    };
    if (!db.isValid())
        return fail(QStringLiteral("the database driver is not available"));
    // Checked before open: AddEmbedded leaves the name empty when no file was given.
    if (db.driverName() == QLatin1String("QSQLITE") && db.databaseName().isEmpty())
        return fail(QStringLiteral("no database file is named"));
    if (!db.open())
        return fail(db.lastError().text());
    if (db.driverName() == QLatin1String("QSQLITE")) {
        // WAL lets the server and the client share the file; a committed row
        // survives a crash or a power loss with full sync.
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("PRAGMA journal_mode=WAL")) ||
            !q.exec(QStringLiteral("PRAGMA synchronous=FULL")) ||
            !q.exec(QStringLiteral("PRAGMA busy_timeout=%1").arg(BusyTimeoutMs)))
            return fail(q.lastError().text());
    }
    return true;
}

std::optional<OpenFile> OpenedFile(const QSqlDatabase &db)
{
    if (db.driverName() != QLatin1String("QSQLITE") || !db.isOpen())
        return std::nullopt;
    const QString name = db.databaseName();
    // AddEmbedded stores a file: URI, which is turned back into a local path here; device and
    // inode record which file was opened.
    const QString path = name.startsWith(QLatin1String("file:")) ? QUrl(name).toLocalFile() : name;
    struct stat st = {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return OpenFile{path, quint64(st.st_dev), quint64(st.st_ino)};
}

// The same path with another device or inode means the file was deleted and made again, or swapped
// in, after the open; a failing stat counts as Gone.
FileState Check(const OpenFile &file)
{
    struct stat st = {};
    if (::stat(QFile::encodeName(file.path).constData(), &st) != 0)
        return FileState::Gone;
    return quint64(st.st_dev) == file.device && quint64(st.st_ino) == file.inode
               ? FileState::Same
               : FileState::Replaced;
}

// The statements of a schema built into the program, comments left out.
static std::optional<QStringList> schemaStatements(const QString &name)
{
    initSchemaResource();
    QFile schema(QStringLiteral(":/schema/") + name);
    if (!schema.open(QIODevice::ReadOnly))
        return std::nullopt;
    QString text;
    // Whole-line comments starting with -- are dropped; the rest is cut at every semicolon, and
    // blank pieces are skipped.
    for (const QByteArray &line : schema.readAll().split('\n')) {
        if (!line.trimmed().startsWith("--"))
            text += QString::fromUtf8(line) + QLatin1Char('\n');
    }
    QStringList statements;
    for (const QString &statement : text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        if (!statement.trimmed().isEmpty())
            statements << statement;
    }
    return statements;
}

// An existing file gives true with created false and is left alone; a new one gets every statement
// of sqlite.sql, and any failure removes the file again.
bool CreateSqliteFile(const QString &file, bool *created, QString *error)
{
    *created = false;
    if (file.isEmpty()) {
        *error = QStringLiteral("no database file is named");
        return false;
    }
    if (QFileInfo::exists(file))
        return true; // never touched
    const std::optional<QStringList> statements = schemaStatements(QStringLiteral("sqlite.sql"));
    if (!statements) {
        *error = QStringLiteral("the schema is missing from the program");
        return false;
    }
    // The name comes from the address of a local object, so calls running at the same time on
    // different threads get different connection names.
    const QString connection = QStringLiteral("create-%1").arg(quintptr(&*statements), 0, 16);
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        // A plain path, not the mode=rw URI: here SQLite must create the file.
        db.setDatabaseName(file);
        if (!db.open()) {
            *error = db.lastError().text();
            ok = false;
        }
        for (const QString &statement : *statements) {
            // After the first failure the remaining statements are skipped, keeping that failure's
            // text.
            if (!ok)
                continue;
            QSqlQuery q(db);
            if (!q.exec(statement)) {
                *error = q.lastError().text();
                ok = false;
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    if (!ok) {
        QFile::remove(file); // no half-made database
        return false;
    }
    *created = true;
    return true;
}

// What an older database lacks of the schema, added in place: the column
// `delivered` of servermessage (with its default, so rows stored before are
// delivered) and its index, and the table messagereceived. Gives what was
// added, in words; throws Failure when a statement fails.
static QStringList upgradeTables(QSqlDatabase db)
{
    const Dialect dialect = DialectOf(db);
    QStringList added;
    const auto run = [&db](const QString &statement) {
        QSqlQuery q(db);
        if (!q.exec(statement))
            throw Failure(q.lastError().text());
    };
    // Each step is guarded by a check of what is there, so running this on a database that is
    // already up to date adds nothing.
    if (!HasWaitingColumn(db)) {
        switch (dialect) {
        case Dialect::SQLite:
            // DEFAULT 1 marks the rows already stored as delivered; only rows stored later with
            // delivered 0 wait for a card, and the partial index covers just those.
            run(QStringLiteral(
                "ALTER TABLE servermessage ADD COLUMN delivered INTEGER NOT NULL DEFAULT 1"));
            run(QStringLiteral(
                "CREATE INDEX IF NOT EXISTS servermessage_waiting ON servermessage (computer, id) "
                "WHERE delivered = 0"));
            break;
        case Dialect::PostgreSQL:
            run(QStringLiteral(
                "ALTER TABLE servermessage ADD COLUMN delivered SMALLINT NOT NULL DEFAULT 1"));
            run(QStringLiteral(
                "CREATE INDEX IF NOT EXISTS servermessage_waiting ON servermessage (computer, id) "
                "WHERE delivered = 0"));
            break;
        case Dialect::SqlServer:
            // Written in T-SQL form: ADD without COLUMN, and a plain CREATE INDEX.
            run(QStringLiteral(
                "ALTER TABLE servermessage ADD delivered TINYINT NOT NULL DEFAULT 1"));
            run(QStringLiteral("CREATE INDEX servermessage_waiting ON servermessage (computer, id) "
                               "WHERE delivered = 0"));
            break;
        }
        added << QStringLiteral("the column delivered of servermessage");
    }
    // Looked up without regard to case, as presentTables does.
    if (!db.tables(QSql::Tables).contains(QStringLiteral("messagereceived"), Qt::CaseInsensitive)) {
        run(ReceivedTableStatement(dialect));
        added << QStringLiteral("the table messagereceived");
    }
    return added;
}

// Runs upgradeTables in one transaction; prints what it did or why it failed.
static bool upgradeAndSay(QSqlDatabase db, const QString &where)
{
    QStringList added;
    // Everything from the begin to the commit is one transaction; a Failure or any other exception
    // rolls it all back, so an upgrade is applied whole or not at all.
    try {
        if (!db.transaction())
            throw Failure(db.lastError().text());
        added = upgradeTables(db);
        if (!db.commit())
            throw Failure(db.lastError().text());
    } catch (const std::exception &e) {
        db.rollback();
        std::fprintf(stderr, "The database %s cannot be brought up to date: %s\n",
                     qPrintable(where), e.what());
        return false;
    }
    // An empty list means both checks found the schema complete.
    if (added.isEmpty())
        std::printf("The tables of the database %s are there; nothing was changed.\n",
                    qPrintable(where));
    else
        std::printf("The database %s was brought up to date: added %s.\n", qPrintable(where),
                    qPrintable(added.join(QStringLiteral(" and "))));
    return true;
}

int InitSqliteFile(const QString &file)
{
    bool created = false;
    QString error;
    if (!CreateSqliteFile(file, &created, &error)) {
        std::fprintf(stderr, "The database %s cannot be created: %s\n", qPrintable(file),
                     qPrintable(error));
        return 1;
    }
    if (created) {
        // A mistyped name makes a new file too: said as a warning, so that
        // it is seen before every key request is answered with the failure
        // answer for want of a registered computer.
        qCWarning(lcDatabase,
                  "Created the database %s: a new, empty file, no issue computer is registered in "
                  "it. If the "
                  "setting `database` should name an existing file, correct it.",
                  qPrintable(QFileInfo(file).absoluteFilePath()));
        // A file made just now from the built-in schema already has every table, so no upgrade is
        // run.
        return 0;
    }
    // An existing file keeps its rows; only what it lacks of the schema is added.
    const QString connection = QStringLiteral("init-file");
    bool ok = false;
    {
        // The mode=rw connection cannot recreate the file if it has vanished since the check
        // above.
        QSqlDatabase db = AddEmbedded(connection, file);
        if (!Open(db, &error))
            std::fprintf(stderr, "The database %s cannot be opened: %s\n", qPrintable(file),
                         qPrintable(error));
        else
            ok = upgradeAndSay(db, file);
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return ok ? 0 : 1;
}

// Which of the tables are there: looked up through the driver, without
// regard to letter case (PostgreSQL folds names, SQL Server may not).
static QStringList presentTables(const QSqlDatabase &db, const QStringList &wanted)
{
    QStringList there;
    const QStringList tables = db.tables(QSql::Tables);
    for (const QString &name : wanted) {
        if (tables.contains(name, Qt::CaseInsensitive))
            there << name;
    }
    return there;
}

int InitServerTables(const ServerSettings &settings)
{
    // The driver name is compared trimmed and case-blind, as AddServer treats it, so " qsqlite"
    // also goes to the file path.
    if (settings.driver.trimmed().compare(QLatin1String("QSQLITE"), Qt::CaseInsensitive) == 0)
        return InitSqliteFile(settings.initialCatalog);
    const QString where =
        QStringLiteral("%1 on %2").arg(settings.initialCatalog, settings.dataSource);
    const QString connection = QStringLiteral("init-tables");
    int code = 1;
    {
        QSqlDatabase db = AddServer(connection, settings);
        QString error;
        if (!Open(db, &error)) {
            std::fprintf(stderr, "The database %s cannot be opened: %s\n", qPrintable(where),
                         qPrintable(error));
        } else {
            const QStringList wanted = {QStringLiteral("workgroup"),
                                        QStringLiteral("servermessage")};
            const QStringList there = presentTables(db, wanted);
            // All tables present: upgrade in place. Some present: refuse and change nothing. None
            // present: create the whole schema in one transaction.
            if (there.size() == wanted.size()) {
                code = upgradeAndSay(db, where) ? 0 : 1;
            } else if (!there.isEmpty()) {
                QStringList missing = wanted;
                for (const QString &t : there)
                    missing.removeAll(t);
                std::fprintf(stderr,
                             "The database %s holds only some of the tables (there: %s; missing: "
                             "%s). Nothing was "
                             "changed: create the missing ones from the schema shipped for it, or "
                             "drop the others.\n",
                             qPrintable(where), qPrintable(there.join(QStringLiteral(", "))),
                             qPrintable(missing.join(QStringLiteral(", "))));
            } else {
                const Dialect dialect = DialectOf(db);
                // Any dialect other than SQL Server, including an ODBC source that is not SQL
                // Server, gets the PostgreSQL schema.
                const QString schema = dialect == Dialect::SqlServer
                                           ? QStringLiteral("sqlserver.sql")
                                           : QStringLiteral("postgresql.sql");
                const std::optional<QStringList> statements = schemaStatements(schema);
                bool ok = statements.has_value() && db.transaction();
                // If the transaction cannot begin, this is its error; a missing schema gets its
                // own text instead.
                QString failure = statements
                                      ? db.lastError().text()
                                      : QStringLiteral("the schema is missing from the program");
                // The ok test comes first in the condition, so a missing schema never reaches
                // statements->size().
                for (qsizetype i = 0; ok && i < statements->size(); ++i) {
                    QSqlQuery q(db);
                    if (!q.exec(statements->at(i))) {
                        failure = q.lastError().text();
                        ok = false;
                    }
                }
                if (ok && !db.commit()) {
                    failure = db.lastError().text();
                    ok = false;
                }
                if (ok) {
                    std::printf("Created the tables of the database %s from %s.\n",
                                qPrintable(where), qPrintable(schema));
                    code = 0;
                } else {
                    // Rolled back on every failure, including a failed commit.
                    db.rollback();
                    std::fprintf(stderr, "The tables of the database %s cannot be created: %s\n",
                                 qPrintable(where), qPrintable(failure));
                }
            }
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(connection);
    return code;
}

Dialect DialectOf(const QSqlDatabase &db)
{
    const QString driver = db.driverName();
    if (driver == QLatin1String("QSQLITE"))
        return Dialect::SQLite;
    // Every driver other than QSQLITE and QODBC is treated as PostgreSQL, as is an ODBC source
    // whose @@VERSION query fails or does not name SQL Server.
    if (driver != QLatin1String("QODBC"))
        return Dialect::PostgreSQL;
    QSqlQuery q(db);
    // SQL Server (also through FreeTDS) names itself in @@VERSION.
    const bool sqlServer = q.exec(QStringLiteral("SELECT @@VERSION")) && q.next() &&
                           q.value(0).toString().contains(QLatin1String("SQL Server"));
    return sqlServer ? Dialect::SqlServer : Dialect::PostgreSQL;
}

// SQLite begins with BEGIN IMMEDIATE, which takes the write lock at the start, so a busy file
// fails here, under the busy timeout, rather than at a later write inside the transaction; other
// dialects use the driver's transaction. A failure goes through StatementFailed, so a lost
// connection is closed.
bool BeginWrite(QSqlDatabase db, Dialect dialect, QString *error)
{
    QSqlError failed;
    if (dialect == Dialect::SQLite) {
        QSqlQuery begin(db);
        if (begin.exec(QStringLiteral("BEGIN IMMEDIATE")))
            return true;
        failed = begin.lastError();
    } else {
        if (db.transaction())
            return true;
        failed = db.lastError();
    }
    const QString text = StatementFailed(db, failed);
    if (error)
        *error = text;
    return false;
}

// A missing table yields an empty record, so the answer is false then too.
bool HasWaitingColumn(const QSqlDatabase &db)
{
    return db.record(QStringLiteral("servermessage")).contains(QStringLiteral("delivered"));
}

// Every form creates the table only when it is absent, so upgradeTables can run it on any
// database; an unknown dialect gives an empty string.
QString ReceivedTableStatement(Dialect dialect)
{
    switch (dialect) {
    case Dialect::SQLite:
        return QStringLiteral(
            "CREATE TABLE IF NOT EXISTS messagereceived (ident TEXT NOT NULL PRIMARY KEY, "
            "rdatetime TEXT NOT NULL)");
    case Dialect::PostgreSQL:
        return QStringLiteral(
            "CREATE TABLE IF NOT EXISTS messagereceived (ident VARCHAR(64) NOT NULL PRIMARY KEY, "
            "rdatetime TIMESTAMP(3) NOT NULL)");
    case Dialect::SqlServer:
        return QStringLiteral(
            "IF OBJECT_ID('messagereceived') IS NULL CREATE TABLE messagereceived "
            "(ident VARCHAR(64) NOT NULL PRIMARY KEY, rdatetime DATETIME2(3) NOT NULL)");
    }
    return {};
}

// One statement for `rows` rows: SQLite with 2 and waiting gives values (?,?,?,0),(?,?,?,0)
// returning id, message, computer. PostgreSQL casts each message and time to bytea and timestamp,
// and SQL Server returns the rows through output, placed before values, instead of returning.
QString InsertRowsStatement(Dialect dialect, qsizetype rows, bool waiting)
{
    const QString mark =
        dialect == Dialect::PostgreSQL
            ? (waiting ? QStringLiteral("(cast(? as bytea),cast(? as timestamp),?,0)")
                       : QStringLiteral("(cast(? as bytea),cast(? as timestamp),?)"))
            : (waiting ? QStringLiteral("(?,?,?,0)") : QStringLiteral("(?,?,?)"));
    QStringList marks;
    for (qsizetype i = 0; i < rows; ++i)
        marks << mark;
    const QString columns =
        waiting ? QStringLiteral("insert into servermessage(message,sdatetime,computer,delivered) ")
                : QStringLiteral("insert into servermessage(message,sdatetime,computer) ");
    if (dialect == Dialect::SqlServer)
        return columns +
               QStringLiteral("output inserted.id, inserted.message, inserted.computer values ") +
               marks.join(QLatin1Char(','));
    return columns + QStringLiteral("values ") + marks.join(QLatin1Char(',')) +
           QStringLiteral(" returning id, message, computer");
}

// Inserts one row for the workgroup row whose computerid is :kc, storing its computername, or ''
// when that is null; no matching computer means no row is inserted and none comes back. With
// waiting, delivered is set to 0.
QString StoreForComputerStatement(Dialect dialect, bool waiting)
{
    const QString columns =
        waiting ? QStringLiteral("insert into servermessage(message,sdatetime,computer,delivered) ")
                : QStringLiteral("insert into servermessage(message,sdatetime,computer) ");
    const QString flag = waiting ? QStringLiteral(", 0") : QString();
    switch (dialect) {
    case Dialect::SQLite:
        return columns +
               QStringLiteral("select :tmp_message, :tmp_sdatetime, coalesce(computername,'')") +
               flag +
               QStringLiteral(" from workgroup where computerid = :kc returning computer, id");
    case Dialect::PostgreSQL:
        return columns +
               QStringLiteral(
                   "select cast(:tmp_message as bytea), cast(:tmp_sdatetime as timestamp), "
                   "coalesce(computername,'')") +
               flag +
               QStringLiteral(" from workgroup where computerid = :kc returning computer, id");
    case Dialect::SqlServer:
        return columns +
               QStringLiteral("output inserted.computer, inserted.id "
                              "select :tmp_message, :tmp_sdatetime, coalesce(computername,'')") +
               flag + QStringLiteral(" from workgroup where computerid = :kc");
    }
    return {};
}

} // namespace Database
