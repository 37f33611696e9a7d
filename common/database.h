#pragma once

#include <QSqlDatabase>
#include <QSqlError>

class ProfileFile;
#include <QString>
#include <optional>

// How the programs reach their databases.
//
// The embedded database is an SQLite file. A database server is reached
// through a Qt SQL driver chosen by the setting "driver": "QPSQL"
// (PostgreSQL, the default), "QODBC" ("Data Source" names an ODBC data
// source, for example a SQL Server through FreeTDS) or "QSQLITE" ("Initial
// Catalog" names a database file that programs on one machine share).
//
// Every connect has a time-out, so a server that accepts and never answers
// cannot hang the window. The password is never logged or shown.
namespace Database {

// The SQL dialects the programs speak. Where statements differ between them,
// the differences are kept here.
enum class Dialect { SQLite, PostgreSQL, SqlServer };

constexpr int ConnectTimeoutSeconds = 5;
constexpr int BusyTimeoutMs = 5000;

struct ServerSettings
{
    // The keys "driver", "Data Source", "Initial Catalog", "User ID" and
    // "password" of a settings file's section "sys".
    static ServerSettings Read(const ProfileFile &ini);

    QString driver = QStringLiteral("QPSQL");
    QString dataSource = QStringLiteral("localhost"); // host, optionally ",port" or ":port"; for QODBC a data source name
    QString initialCatalog = QStringLiteral("rv3000"); // database; for QSQLITE a file
    QString userId = QStringLiteral("sa");
    QString password;
};

// Sets up (but does not open) a connection to an SQLite file. The file must
// exist: it is opened read-write and never created. WAL mode and a busy
// time-out let two programs share it.
QSqlDatabase AddEmbedded(const QString &connectionName, const QString &file);

// Sets up (but does not open) a connection to a database server.
QSqlDatabase AddServer(const QString &connectionName, const ServerSettings &settings);

// A statement failed: when the connection itself is gone (the database
// server restarted, the network dropped), closes it so that the next use
// connects anew. Gives the statement's error text.
QString StatementFailed(QSqlDatabase db, const QSqlError &error);

// Starts a transaction that reads and then writes. SQLite takes its write
// lock at once (BEGIN IMMEDIATE): a plain BEGIN would meet "database is
// locked" under a second writer despite the busy time-out. False with the
// reason (see StatementFailed) when it could not be started.
bool BeginWrite(QSqlDatabase db, Dialect dialect, QString *error);

// A multi-row insert into servermessage of `rows` rows (message, sdatetime,
// computer as positional values, typed where the database needs it) that
// gives each row's id, message and computer. `waiting`: the rows wait for
// their issue computer's confirmation (delivered = 0).
QString InsertRowsStatement(Dialect dialect, qsizetype rows, bool waiting);

// Opens a connection set up above and prepares the session (SQLite: WAL,
// full sync, busy time-out). On failure returns false with the reason.
bool Open(QSqlDatabase &db, QString *error);


// The file behind an open SQLite connection, as it was when opened. Another
// program may delete or replace the file while it is open; writes would then
// go into a file that nobody will ever read again.
struct OpenFile
{
    QString path;
    quint64 device = 0;
    quint64 inode = 0;
};
// None for a database server (or a file that cannot be looked at).
std::optional<OpenFile> OpenedFile(const QSqlDatabase &db);
enum class FileState { Same, Replaced, Gone };
// Whether the path still names the file that was opened: one stat() call.
FileState Check(const OpenFile &file);

// First run: creates an empty SQLite database file with its tables, from
// the schema built into the program. An existing file is not touched here
// (true, and `*created` false).
bool CreateSqliteFile(const QString &file, bool *created, QString *error);
// The same for the programs' --init-database, which also adds to an existing
// file what it lacks of the schema (see InitServerTables): says on standard
// output what it did, or on standard error why it failed; gives the exit code.
int InitSqliteFile(const QString &file);

// --init-database for a database server: connects and looks for the tables.
// When both are there it adds what an older database lacks (the column
// `delivered` of servermessage, the table messagereceived) and says so; when none is there it creates them from
// the schema built into the program for the server's dialect (an explicit
// administrator's command may do that); when only some are there it names
// them and changes nothing. Says on standard output what it did, or on
// standard error why it failed (never with the password); gives the exit
// code.
int InitServerTables(const ServerSettings &settings);

// A value quoted for an ODBC connection string where it needs it.
QString OdbcQuote(const QString &value);


// The dialect of an open connection (through ODBC: SQL Server when the server
// says so, otherwise PostgreSQL).
Dialect DialectOf(const QSqlDatabase &db);

// Stores a key request for the registered computer `:kc` in one statement and
// returns the computer name it was stored for (a row with no name gives an
// empty name) and the row's id; no row when `:kc` names no registered
// computer. Parameters: :tmp_message (bytes), :tmp_sdatetime (local time),
// :kc (computer id). `waiting`: the row waits for its issue computer's
// confirmation (delivered = 0).
QString StoreForComputerStatement(Dialect dialect, bool waiting);

// servermessage has the column `delivered` (a database made before it has
// not, until --init-database adds it).
bool HasWaitingColumn(const QSqlDatabase &db);
// Creates the table messagereceived unless it is there.
QString ReceivedTableStatement(Dialect dialect);

} // namespace Database
