// Key requests on a database server: a real PostgreSQL server that this test
// starts itself, reached through the PostgreSQL driver and through ODBC.
#include "common/database.h"
#include "server/core/servercore.h"
#include "tests/support/awaited.h"
#include "tests/support/pgcluster.h"
#include "tests/support/serverfixture.h"
#include "tests/support/sqlfixture.h"

#include <QElapsedTimer>
#include <QTimer>

using namespace Link;

// Every test here shares one PostgreSQL server, started in initTestCase and stopped in
// cleanupTestCase. keyRequestPath runs once for each data row.
class TestDispatchDbServer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void keyRequestPath_data();
    void keyRequestPath();
    void unreachableServerIsAFailureAnswer();
    void silentServerCannotHangTheWindow();
    void odbcQuoting();

private:
    QByteArray odbcIni() const;
    // This is the server the test starts. Its port is only known after start(), and both the
    // driver row and the ODBC data source take it from here.
    PgCluster m_pg;
    // This is a member rather than a local so that the file ODBCINI names still exists when the
    // ODBC row of keyRequestPath connects.
    QTemporaryDir m_odbc;
};

void TestDispatchDbServer::initTestCase()
{
    QString error;
    QVERIFY2(m_pg.start(&error), qPrintable(error));
    // This opens the connection named "check", with the schema loaded. The test bodies read
    // servermessage back through this same connection name.
    QVERIFY2(m_pg.openWithSchema(QStringLiteral("check"), QStringLiteral(SCHEMA_DIR "/postgresql.sql"), &error),
             qPrintable(error));
    // This is the one registry row. keyRequestPath expects registryRows() to hold exactly one row,
    // and expects this address as the computer of the stored message.
    QVERIFY(SqlFixture::Exec(QStringLiteral("check"),
                             QStringLiteral("insert into workgroup values('1','127.0.0.1','')")));

    // An ODBC data source for the same server, from a file named by ODBCINI.
    QFile ini(m_odbc.filePath(QStringLiteral("odbc.ini")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    // The section name vantortest is what the ODBC data row gives as Data Source. Server and port
    // live only here, not in that row.
    ini.write("[vantortest]\nDriver = /usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so\n"
              "Servername = 127.0.0.1\nPort = " + QByteArray::number(m_pg.port()) +
              "\nDatabase = rv3000\nByteaAsLongVarBinary = 1\n");
    ini.close();
    // This is set before any ODBC connection is opened, so the driver manager reads this file.
    qputenv("ODBCINI", QFile::encodeName(ini.fileName()));
}

void TestDispatchDbServer::cleanupTestCase()
{
    // The named connection is closed and removed before the server it points at is stopped.
    QSqlDatabase::database(QStringLiteral("check"), false).close();
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
    m_pg.stop();
}

void TestDispatchDbServer::keyRequestPath_data()
{
    QTest::addColumn<QByteArray>("settings");
    // The PostgreSQL driver row gives host and port as "host,port".
    QTest::addRow("PostgreSQL driver") << ("driver=QPSQL\nData Source=127.0.0.1," +
                                          QByteArray::number(m_pg.port()) + "\nUser ID=postgres\n");
    QTest::addRow("ODBC") << QByteArray("driver=QODBC\nData Source=vantortest\nUser ID=postgres\n");
}

void TestDispatchDbServer::keyRequestPath()
{
    QFETCH(QByteArray, settings);
    // This clears the rows from the previous data row, because the comparisons below expect
    // exactly the messages this run sends.
    SqlFixture::Exec(QStringLiteral("check"), QStringLiteral("delete from servermessage"));
    WorkFolder folder;
    FakeHms hms;
    FakeIssueComputer client;
    // The fake HMS port, the issue computer port and the catalog are common to both rows. The
    // row's driver settings are appended last.
    folder.writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(hms.port()) + "\ncport=" +
                         QByteArray::number(client.port()) + "\nconn_type=1\nInitial Catalog=rv3000\n" +
                         settings);
    ServerCore form;
    form.loadSettings();
    QVERIFY(Awaited(form.connectDatabase(), "form.connectDatabase()"));
    QCOMPARE(form.registryRows().size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(client.connections, 1, 3000); // pre-connect
    form.activateLink();
    QVERIFY(hms.waitForLink());

    // High bytes and control bytes are stored exactly as received.
    const QByteArray framed = Frame("KR|WS7|KC1|G#9|GNM\xfcller|RN101|");
    hms.send(framed);
    // Once the KA for G#9 is seen, the stored row and the forwarded text are checked.
    QTRY_VERIFY_WITH_TIMEOUT(hms.units().contains(Frame("KA|WS7|KC1|G#9|ASOK|CTOK|")), 5000);
    QSqlQuery q(QSqlDatabase::database(QStringLiteral("check")));
    QVERIFY(q.exec(QStringLiteral("select message, computer, sdatetime from servermessage")));
    QVERIFY(q.next());
    // This compares raw bytes, not a decoded string, so the \xfc byte must come back from the
    // driver unchanged.
    QCOMPARE(q.value(0).toByteArray(), TrimControls(framed));
    QCOMPARE(q.value(1).toString(), QStringLiteral("127.0.0.1"));
    QVERIFY(q.value(2).toDateTime().isValid());
    QVERIFY(!q.next());
    // The issue computer receives the same trimmed text, wrapped by Terminated.
    QTRY_COMPARE_WITH_TIMEOUT(client.received, Terminated(TrimControls(framed)), 3000);

    // Three in one read are stored in one transaction, bytes intact.
    const QByteArrayList burst{Frame("KR|WS1|KC1|G#1|GN\xe9|"), Frame("KD|WS2|KC9|G#2|"), Frame("KD|WS3|KC1|G#3|")};
    // The three frames are joined into one send, so the server gets them in one read.
    hms.send(burst.join());
    QTRY_VERIFY_WITH_TIMEOUT(hms.units().contains(Frame("KA|WS3|KC1|G#3|ASOK|CTOK|")), 5000);
    QVERIFY(hms.units().contains(Frame("KA|WS1|KC1|G#1|ASOK|CTOK|")));
    // The KD for WS2, KC9 is answered ASRY|CTES, and the query below shows it is not stored.
    QVERIFY(hms.units().contains(Frame("KA|WS2|KC9|G#2|ASRY|CTES|")));
    QVERIFY(q.exec(QStringLiteral("select message from servermessage order by id")));
    QByteArrayList messages;
    while (q.next())
        messages << q.value(0).toByteArray();
    // Rows come back ordered by id: the first message, then WS1 and WS3, with WS2 absent.
    QCOMPARE(messages, (QByteArrayList{TrimControls(framed), TrimControls(burst.at(0)), TrimControls(burst.at(2))}));
}

void TestDispatchDbServer::unreachableServerIsAFailureAnswer()
{
    WorkFolder folder;
    FakeHms hms;
    FakeIssueComputer nothingListens;
    // The test borrows a port from a listener and then stops it, so nothing accepts connections
    // there.
    const int port = nothingListens.port();
    nothingListens.stop();
    folder.writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(hms.port()) +
                         "\nconn_type=1\ndriver=QPSQL\nData Source=127.0.0.1:" + QByteArray::number(port) +
                         "\nUser ID=postgres\npassword=s3cret\n");
    ServerCore form;
    form.loadSettings();
    // connectDatabase reports failure, yet the link is still activated and answers requests.
    QVERIFY(!Awaited(form.connectDatabase(), "form.connectDatabase()"));
    form.activateLink();
    QVERIFY(hms.waitForLink());
    hms.send(Frame("KR|WS7|KC1|G#9|"));
    // Without a database, the request still gets an ASRY|CTES answer within 8 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(hms.units().contains(Frame("KA|WS7|KC1|G#9|ASRY|CTES|")), 8000);
    QCOMPARE(form.statusPanelText(1), QStringLiteral("scs"));
}

void TestDispatchDbServer::silentServerCannotHangTheWindow()
{
    // A server that accepts the connection and never answers: the connect
    // gives up, and the event loop runs on while it waits.
    QTcpServer silent;
    // Port 0 lets the system choose a free port, which serverPort() reads back. The server accepts
    // connections but never reads or writes.
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    WorkFolder folder;
    folder.writeSettings("conn_type=1\ndriver=QPSQL\nData Source=127.0.0.1," +
                         QByteArray::number(silent.serverPort()) + "\n");
    ServerCore form;
    form.loadSettings();
    int ticks = 0;
    QTimer tick;
    // ticks only grows while the event loop is running, so it shows the connect did not block the
    // thread.
    QObject::connect(&tick, &QTimer::timeout, [&ticks] { ++ticks; });
    tick.start(100);
    // opened starts as true, so the later !opened check passes only if the coroutine assigned
    // false.
    bool done = false, opened = true;
    // The coroutine runs until connectDatabase suspends, and then control returns here.
    [](ServerCore &core, bool &done, bool &opened) -> QCoro::Task<> {
        opened = co_await core.connectDatabase();
        done = true;
    }(form, done, opened);
    // done is still false here, so the call did not run to completion synchronously.
    QVERIFY(!done);
    QTRY_VERIFY_WITH_TIMEOUT(done, 60000);
    QVERIFY(!opened);
    QVERIFY(ticks > 0);
}

void TestDispatchDbServer::odbcQuoting()
{
    // Plain text passes unchanged. A semicolon or a leading space wraps the value in braces. A
    // closing brace is doubled inside the braces ("x}y{" becomes "{x}}y{}"), while an opening
    // brace is left as it is.
    QCOMPARE(Database::OdbcQuote(QStringLiteral("plain")), QStringLiteral("plain"));
    QCOMPARE(Database::OdbcQuote(QStringLiteral("a;b")), QStringLiteral("{a;b}"));
    QCOMPARE(Database::OdbcQuote(QStringLiteral("x}y{")), QStringLiteral("{x}}y{}"));
    QCOMPARE(Database::OdbcQuote(QStringLiteral(" pad")), QStringLiteral("{ pad}"));
}

QTEST_GUILESS_MAIN(TestDispatchDbServer)
#include "tst_dispatch_dbserver.moc"
