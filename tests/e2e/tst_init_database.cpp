// --init-database on a site whose database is on a PostgreSQL server, as the
// service's start runs it: the tables are checked, created where none is
// there, and a database that holds only some of them is named and left as
// it is. A throwaway PostgreSQL server of the test's own.
#include "common/linkrecord.h"
#include "tests/support/pgcluster.h"
#include "tests/support/serverfixture.h"

#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

class TestInitDatabase : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void serverTables_data();
    void serverTables();
    void serviceStartsOnPostgres();

private:
    QStringList tablesOf(const QString &database);
    // A PostgreSQL server of the test's own, started in initTestCase. Its port goes into every
    // connection and settings file.
    PgCluster m_pg;
};

void TestInitDatabase::initTestCase()
{
    QString error;
    QVERIFY2(m_pg.start(&error), qPrintable(error));
    // The connection admin to rv3000 stays open for the whole test case, and each test creates its
    // databases through it.
    QSqlDatabase admin = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("admin"));
    admin.setHostName(QStringLiteral("127.0.0.1"));
    admin.setPort(m_pg.port());
    admin.setDatabaseName(QStringLiteral("rv3000"));
    admin.setUserName(QStringLiteral("postgres"));
    QVERIFY2(admin.open(), qPrintable(admin.lastError().text()));
}

void TestInitDatabase::cleanupTestCase()
{
    QSqlDatabase::database(QStringLiteral("admin"), false).close();
    QSqlDatabase::removeDatabase(QStringLiteral("admin"));
}

QStringList TestInitDatabase::tablesOf(const QString &database)
{
    QStringList tables;
    {
        // Made inside a block so the QSqlDatabase handle is gone before removeDatabase, which
        // would otherwise warn that the connection is still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("look"));
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(m_pg.port());
        db.setDatabaseName(database);
        db.setUserName(QStringLiteral("postgres"));
        // If the database cannot be opened, the list stays empty, and no data row expects that.
        if (db.open())
            tables = db.tables();
        // Sorted so the result compares equal with the rows' after lists, which are in
        // alphabetical order.
        tables.sort();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("look"));
    return tables;
}

void TestInitDatabase::serverTables_data()
{
    QTest::addColumn<QStringList>("before");   // statements run on the fresh database first
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("said");
    QTest::addColumn<QStringList>("after");
    const QStringList all = {QStringLiteral("messagereceived"), QStringLiteral("servermessage"),
                             QStringLiteral("workgroup")};
    // The schema from before delivery confirmation: servermessage without the delivered column, no
    // messagereceived table, and one stored row.
    const QStringList older = {
        QStringLiteral("create table workgroup(computerid varchar(32), computername varchar(255), "
                       "computerip varchar(64))"),
        QStringLiteral("create table servermessage(id bigserial primary key, message bytea, sdatetime timestamp, "
                       "computer varchar(255))"),
        QStringLiteral("insert into servermessage(message, sdatetime, computer) values ('KR|KC1|', now(), 'desk')")};
    QTest::addRow("empty database: created") << QStringList{} << 0 << QByteArray("Created the tables") << all;
    // A database from before texts waited for their confirmation: its rows
    // count as delivered, so nothing old is sent again.
    QTest::addRow("older tables: brought up to date")
        << older << 0
        << QByteArray("was brought up to date: added the column delivered of servermessage and the table "
                      "messagereceived")
        << all;
    // The older tables plus the column and the table the upgrade adds, so nothing is left to
    // change.
    QTest::addRow("up to date: untouched")
        << older + QStringList{QStringLiteral("alter table servermessage add column delivered smallint not null "
                                              "default 1"),
                               QStringLiteral("create table messagereceived(ident varchar(64) primary key, "
                                              "rdatetime timestamp(3) not null)")}
        << 0 << QByteArray("are there; nothing was changed") << all;
    // A partial database is neither completed nor dropped, so the tables after equal the ones made
    // before.
    QTest::addRow("only some: refused")
        << QStringList{QStringLiteral("create table workgroup(computerid varchar(32))")} << 1
        << QByteArray("holds only some of the tables (there: workgroup; missing: servermessage)")
        << QStringList{QStringLiteral("workgroup")};
}

void TestInitDatabase::serverTables()
{
    QFETCH(QStringList, before);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, said);
    QFETCH(QStringList, after);
    // Each data row gets its own database, named site followed by the hash of the row's tag, so
    // rows never share tables.
    const QString database = QStringLiteral("site%1").arg(QTest::currentDataTag() ? qHash(QByteArray(QTest::currentDataTag())) : 0);
    QSqlQuery create(QSqlDatabase::database(QStringLiteral("admin")));
    QVERIFY2(create.exec(QStringLiteral("create database ") + database), qPrintable(create.lastError().text()));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("prepare"));
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(m_pg.port());
        db.setDatabaseName(database);
        db.setUserName(QStringLiteral("postgres"));
        QVERIFY(db.open());
        for (const QString &statement : before) {
            QSqlQuery q(db);
            QVERIFY2(q.exec(statement), qPrintable(q.lastError().text()));
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("prepare"));

    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("sys.ini"));
    QFile f(ini);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // conn_type=1 with driver QPSQL selects the server database. Data Source carries host and port
    // with a comma between them.
    f.write(QStringLiteral("[sys]\nconn_type=1\ndriver=QPSQL\nData Source=127.0.0.1,%1\nInitial Catalog=%2\n"
                           "User ID=postgres\npassword=not-shown\n")
                .arg(m_pg.port())
                .arg(database)
                .toUtf8());
    f.close();
    QProcess init;
    init.start(QStringLiteral(IFSERVERD_BINARY), {QStringLiteral("--config"), ini, QStringLiteral("--init-database")});
    QVERIFY(init.waitForFinished(30000));
    // The two output streams are joined, so the expected text may be on either one.
    const QByteArray output = init.readAllStandardOutput() + init.readAllStandardError();
    QCOMPARE(init.exitCode(), exitCode);
    QVERIFY2(output.contains(said), output.constData());
    // The password from the settings file must appear in nothing the program prints.
    QVERIFY(!output.contains("not-shown"));
    QCOMPARE(tablesOf(database), after);
    // Only for databases that end complete: no servermessage row may have delivered 0, so the row
    // written under the older schema counts as delivered.
    if (after.contains(QStringLiteral("messagereceived"))) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("rows"));
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(m_pg.port());
        db.setDatabaseName(database);
        db.setUserName(QStringLiteral("postgres"));
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY2(q.exec(QStringLiteral("select count(*) from servermessage where delivered = 0")) && q.next(),
                 qPrintable(q.lastError().text()));
        QCOMPARE(q.value(0).toInt(), 0);
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("rows"));
}

// What the unit runs, in its order: --init-database on the empty database,
// then the daemon, which answers the HMS and stores a key request there.
void TestInitDatabase::serviceStartsOnPostgres()
{
    QSqlQuery create(QSqlDatabase::database(QStringLiteral("admin")));
    // A fresh empty database for the order the service follows: init first, then the daemon.
    QVERIFY(create.exec(QStringLiteral("create database service")));
    WorkFolder folder;
    FakeHms hms;
    folder.writeSettings(QStringLiteral("fserver=127.0.0.1\nfport=%1\nsport=0\ncport=1\nconn_type=1\ndriver=QPSQL\n"
                                        "Data Source=127.0.0.1,%2\nInitial Catalog=service\nUser ID=postgres\n")
                             .arg(hms.port())
                             .arg(m_pg.port())
                             .toUtf8());
    // Only --init-database is passed here, unlike serverTables, which also gives --config.
    QCOMPARE(QProcess::execute(QStringLiteral(IFSERVERD_BINARY), {QStringLiteral("--init-database")}), 0);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("register"));
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(m_pg.port());
        db.setDatabaseName(QStringLiteral("service"));
        db.setUserName(QStringLiteral("postgres"));
        QVERIFY(db.open());
        QSqlQuery q(db);
        // Registers computer id 1 as frontdesk1, so the key request with KC1 below is answered
        // ASOK and stored under that name.
        QVERIFY(q.exec(QStringLiteral("insert into workgroup values('1','frontdesk1','')")));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("register"));

    QProcess daemon;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // RUNTIME_DIRECTORY gives the daemon the work folder as its runtime folder.
    env.insert(QStringLiteral("RUNTIME_DIRECTORY"), folder.path());
    daemon.setProcessEnvironment(env);
    daemon.start(QStringLiteral(IFSERVERD_BINARY), {});
    QVERIFY(daemon.waitForStarted());
    QVERIFY(hms.waitForLink(15000));
    // The link start is sent first, and the LA answer is awaited before the key request.
    hms.send(Link::Frame(Link::LinkStartText(QDateTime::currentDateTime())));
    QTRY_VERIFY_WITH_TIMEOUT(hms.received.contains("\x02LA|"), 15000);
    hms.send(Link::Frame("KR|RN101|G#9|KC1|WS2|"));
    QTRY_VERIFY_WITH_TIMEOUT(hms.received.contains("KA|WS2|KC1|G#9|ASOK|CTOK|"), 15000);
    ::kill(pid_t(daemon.processId()), SIGTERM);
    QVERIFY(daemon.waitForFinished(15000));
    // SIGTERM must end the daemon with exit code 0.
    QCOMPARE(daemon.exitCode(), 0);
    // Stays -1 when the connection or the query fails, so the comparison below fails instead of
    // passing by chance.
    int stored = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("count"));
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(m_pg.port());
        db.setDatabaseName(QStringLiteral("service"));
        db.setUserName(QStringLiteral("postgres"));
        QSqlQuery q(db);
        if (db.open() && q.exec(QStringLiteral("select count(*) from servermessage where computer = 'frontdesk1'")) &&
            q.next())
            stored = q.value(0).toInt();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("count"));
    // Exactly one stored text for frontdesk1, the answered key request.
    QCOMPARE(stored, 1);
}

QTEST_GUILESS_MAIN(TestInitDatabase)
#include "tst_init_database.moc"
