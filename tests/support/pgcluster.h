/*
 * Builds and drives a PostgreSQL cluster by running the server's own command-line programs one
 * after another, each through run(), which as root wraps the command in runuser as postgres.
 * start() must come before port() and openWithSchema(): it takes the port, runs initdb, then
 * pg_ctl start, then createdb. stop() clears m_running before it runs pg_ctl, so calling it again,
 * or from the destructor, does nothing.
 */
#pragma once

// A throwaway PostgreSQL server for one test program: a new cluster in a
// temporary folder, listening on a free loopback port with trust
// authentication, started in set-up and stopped when the object goes (also
// when a test fails). As root the server runs as the user postgres.

#include "tests/support/reservedport.h"
#include "tests/support/sqlfixture.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <unistd.h>

class PgCluster
{
public:
    ~PgCluster() { stop(); }

    int port() const { return m_port; }

    bool start(QString *error)
    {
        const QString bin = binFolder();
        if (bin.isEmpty())
            return fail(error, QStringLiteral("no PostgreSQL server programs found"));
        // m_port stays 0 until this point, so port() called before start() gives 0.
        m_port = m_reserved.port(); // kept for the cluster while it lives
        const QString data = m_dir.filePath(QStringLiteral("data"));
        // As root, the temporary folder has to belong to postgres, because initdb and the server
        // run as that user and write the data folder, the log and the socket inside it.
        if (::getuid() == 0 && QProcess::execute(QStringLiteral("chown"), {QStringLiteral("postgres:postgres"), m_dir.path()}) != 0)
            return fail(error, QStringLiteral("cannot hand the folder to postgres"));
        QString out;
        if (!run({bin + QStringLiteral("/initdb"), QStringLiteral("-D"), data, QStringLiteral("-A"),
                  QStringLiteral("trust"), QStringLiteral("-U"), QStringLiteral("postgres"),
                  QStringLiteral("-E"), QStringLiteral("UTF8"), QStringLiteral("--no-sync")},
                 &out))
            return fail(error, QStringLiteral("initdb failed: ") + out);
        // -k puts the server's Unix socket in the temporary folder; fsync=off here and --no-sync
        // above skip disk flushes.
        const QString options = QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1 -c fsync=off")
                                    .arg(m_port)
                                    .arg(m_dir.path());
        if (!run({bin + QStringLiteral("/pg_ctl"), QStringLiteral("-D"), data, QStringLiteral("-l"),
                  m_dir.filePath(QStringLiteral("server.log")), QStringLiteral("-o"), options,
                  QStringLiteral("-w"), QStringLiteral("start")},
                 &out))
            return fail(error, QStringLiteral("pg_ctl start failed: ") + out);
        // Set as soon as the server is up, so that if createdb fails the destructor still stops
        // the running server.
        m_running = true;
        if (!run({bin + QStringLiteral("/createdb"), QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
                  QStringLiteral("-p"), QString::number(m_port), QStringLiteral("-U"),
                  QStringLiteral("postgres"), QStringLiteral("rv3000")},
                 &out))
            return fail(error, QStringLiteral("createdb failed: ") + out);
        return true;
    }

    // Opens the cluster's database "rv3000" as `connection` (QPSQL) and
    // runs a schema file on it.
    bool openWithSchema(const QString &connection, const QString &schema, QString *error)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(m_port);
        db.setDatabaseName(QStringLiteral("rv3000"));
        db.setUserName(QStringLiteral("postgres"));
        if (!db.open())
            return fail(error, db.lastError().text());
        return SqlFixture::RunSchema(db, schema, error);
    }

    void stop()
    {
        if (!m_running)
            return;
        m_running = false;
        // -m immediate ends the server without a clean shutdown, and -w waits until it has
        // stopped; the result is ignored.
        run({binFolder() + QStringLiteral("/pg_ctl"), QStringLiteral("-D"),
             m_dir.filePath(QStringLiteral("data")), QStringLiteral("-m"), QStringLiteral("immediate"),
             QStringLiteral("-w"), QStringLiteral("stop")},
            nullptr);
    }

private:
    static QString binFolder()
    {
        QDir versions(QStringLiteral("/usr/lib/postgresql"));
        const QStringList found = versions.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        // Tries the version folders from the last name down. With folders 15 and 16, 16 is tried
        // first. The order is by name, not by number.
        for (auto it = found.crbegin(); it != found.crend(); ++it) {
            const QString bin = versions.filePath(*it + QStringLiteral("/bin"));
            if (QFile::exists(bin + QStringLiteral("/pg_ctl")))
                return bin;
        }
        return {};
    }

    static bool fail(QString *error, const QString &why)
    {
        if (error)
            *error = why;
        return false;
    }

    static bool run(QStringList command, QString *output)
    {
        // As root, ["initdb", "-D", ...] becomes runuser with the arguments "-u postgres -- initdb
        // -D ...". Otherwise the first item is taken off below and run as the program.
        if (::getuid() == 0)
            command = QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--")} + command;
        QProcess p;
        // Merged channels put the program's error output into the text that start() returns with
        // its failure message.
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.setWorkingDirectory(QDir::tempPath());
        const QString program = ::getuid() == 0 ? QStringLiteral("runuser") : command.takeFirst();
        p.start(program, command);
        // Success needs the program to end within 60 s, without crashing, and with exit code 0.
        const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (output)
            *output = QString::fromLocal8Bit(p.readAll());
        return ok;
    }

    QTemporaryDir m_dir;
    ReservedPort m_reserved;
    int m_port = 0;
    bool m_running = false;
};
