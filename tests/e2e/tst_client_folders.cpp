// The real issue client started as a desktop or autostart entry starts it:
// without a settings file in its working folder it keeps its files in the
// per-user folders, made with the defaults at the first start; a folder
// with sys.ini keeps working as before.
#include "tests/support/serverfixture.h"

#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

class TestClientFolders : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init() { m_home = std::make_unique<QTemporaryDir>(); }
    void firstStartMakesThePerUserFolders();
    void laterStartsKeepTheUsersSettings();
    void settingsFileInTheFolderWins();

private:
    // Runs `ifclient --headless` in `folder` until its database is
    // connected, then stops it; gives what it wrote on stderr.
    QByteArray run(const QString &folder);

    std::unique_ptr<QTemporaryDir> m_home; // a user's home, new for each test
    QString config() const { return m_home->filePath(QStringLiteral("config/vantor-interface/ifclient.ini")); }
    QString data() const { return m_home->filePath(QStringLiteral("data/vantor-interface")); }
};

QByteArray TestClientFolders::run(const QString &folder)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), m_home->path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home->filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_home->filePath(QStringLiteral("data")));
    // Its own single-instance lock: another client of the test run does not count.
    const QString runtime = m_home->filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.remove(QStringLiteral("CRELOX_DIR"));
    QProcess client;
    client.setWorkingDirectory(folder);
    client.setProcessEnvironment(env);
    client.start(QStringLiteral(IFCLIENT_BINARY), {QStringLiteral("--headless")});
    if (!client.waitForStarted())
        return {};
    QByteArray err;
    (void)QTest::qWaitFor( // the callers look at what it wrote
        [&] {
            err += client.readAllStandardError();
            return err.contains("Connected to the database") || client.state() == QProcess::NotRunning;
        },
        30000);
    ::kill(pid_t(client.processId()), SIGTERM);
    client.waitForFinished(30000);
    return err + client.readAllStandardError();
}

void TestClientFolders::firstStartMakesThePerUserFolders()
{
    QTemporaryDir work;
    const QByteArray err = run(work.path());
    QVERIFY2(err.contains("Connected to the database"), err.constData());
    QVERIFY(err.contains("Settings: " + config().toUtf8()));

    // The settings: the format of sys.ini, an SQLite file in the data folder.
    QFile ini(config());
    QVERIFY(ini.open(QIODevice::ReadOnly));
    const QByteArray settings = ini.readAll();
    QVERIFY(settings.startsWith("[sys]\n"));
    QVERIFY(settings.contains("\ndriver=QSQLITE\n"));
    const QString database = data() + QStringLiteral("/ifclient.db");
    QVERIFY(settings.contains("\nInitial Catalog=" + database.toUtf8() + '\n'));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("made"));
        db.setDatabaseName(database);
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("select count(*) from servermessage")) && q.next());
    }
    QSqlDatabase::removeDatabase(QStringLiteral("made"));
    // The encoder folder is in the data folder; nothing lands in the working folder.
    QVERIFY(QFileInfo(data() + QStringLiteral("/encoder")).isDir());
    QVERIFY(QDir(work.path()).isEmpty());
    // Only its user may read them: the settings may hold a password, the
    // database holds rooms and stays.
    const QFileDevice::Permissions rw = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                                        QFileDevice::WriteUser;
    const QFileDevice::Permissions rwx = rw | QFileDevice::ExeOwner | QFileDevice::ExeUser;
    QCOMPARE(QFile::permissions(config()), rw);
    QCOMPARE(QFile::permissions(database), rw);
    QCOMPARE(QFile::permissions(QFileInfo(config()).path()), rwx);
    QCOMPARE(QFile::permissions(data()), rwx);
    QCOMPARE(QFile::permissions(data() + QStringLiteral("/encoder")), rwx);
}

void TestClientFolders::laterStartsKeepTheUsersSettings()
{
    // The user's own settings (a database file elsewhere) are read and never rewritten.
    QTemporaryDir own;
    QVERIFY(QDir().mkpath(QFileInfo(config()).path()));
    const QString database = own.filePath(QStringLiteral("mine.db"));
    const QByteArray settings = "[sys]\nsport=0\ndriver=QSQLITE\nInitial Catalog=" + database.toUtf8() + '\n';
    {
        QFile ini(config());
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(settings);
    }
    QProcess init;
    init.setWorkingDirectory(own.path());
    init.start(QStringLiteral(IFCLIENT_BINARY), {QStringLiteral("--config"), config(), QStringLiteral("--init-database")});
    QVERIFY(init.waitForFinished(30000) && init.exitCode() == 0);

    QTemporaryDir work;
    const QByteArray err = run(work.path());
    QVERIFY2(err.contains("Connected to the database"), err.constData());
    QFile ini(config());
    QVERIFY(ini.open(QIODevice::ReadOnly));
    QCOMPARE(ini.readAll(), settings);
    QVERIFY(!QFile::exists(data() + QStringLiteral("/ifclient.db")));
}

void TestClientFolders::settingsFileInTheFolderWins()
{
    QTemporaryDir work;
    {
        QFile ini(work.filePath(QStringLiteral("sys.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[sys]\nsport=0\ndriver=QSQLITE\nInitial Catalog=local.db\n");
    }
    QProcess init;
    init.setWorkingDirectory(work.path());
    init.start(QStringLiteral(IFCLIENT_BINARY), {QStringLiteral("--init-database")});
    QVERIFY(init.waitForFinished(30000) && init.exitCode() == 0);

    const QByteArray err = run(work.path());
    QVERIFY2(err.contains("Connected to the database"), err.constData());
    QVERIFY(!err.contains("Settings: "));
    QVERIFY(!QFile::exists(config()));
    QVERIFY(!QFile::exists(data()));
    QVERIFY(QFileInfo(work.filePath(QStringLiteral("encoder"))).isDir());
}

QTEST_GUILESS_MAIN(TestClientFolders)
#include "tst_client_folders.moc"
