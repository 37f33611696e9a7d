// The whole road of the plain edition with the real programs on a throwaway
// PostgreSQL server: `ifserver-plain` stores a key request, and an issue
// client whose database is the same server performs it on the next blank
// card and deletes the row. Nothing connects to the issue computer's port.
#include "tests/support/e2efixture.h"
#include "tests/support/pgcluster.h"
#include "tests/support/reservedport.h"

#include <QDir>
#include <QHostInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace E2e;

class TestPlainRoad : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void keyRequestThroughTheSharedDatabase();

private:
    int rows();
    bool runTool(const QStringList &args, QByteArray *output = nullptr);
    PgCluster m_pg;
    QString m_encoder;
};

void TestPlainRoad::initTestCase()
{
    QString error;
    QVERIFY2(m_pg.start(&error), qPrintable(error));
    QVERIFY2(m_pg.openWithSchema(QStringLiteral("check"), QStringLiteral(SCHEMA_DIR "/postgresql.sql"), &error),
             qPrintable(error));
    // The issue client reads the rows stored under its own computer name.
    QVERIFY(SqlFixture::Exec(QStringLiteral("check"), QStringLiteral("insert into workgroup values('1',?,'')"),
                             {QHostInfo::localHostName()}));
}

void TestPlainRoad::cleanupTestCase()
{
    QSqlDatabase::database(QStringLiteral("check"), false).close();
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
    m_pg.stop();
}

int TestPlainRoad::rows()
{
    QSqlQuery q(QSqlDatabase::database(QStringLiteral("check")));
    return q.exec(QStringLiteral("select count(*) from servermessage")) && q.next() ? q.value(0).toInt() : -1;
}

bool TestPlainRoad::runTool(const QStringList &args, QByteArray *output)
{
    return RunCreloxTool(QStringLiteral(CRELOX_TOOL), m_encoder, args, output);
}

void TestPlainRoad::keyRequestThroughTheSharedDatabase()
{
    const RoadFolders folders;
    m_encoder = folders.encoder;
    const QString &serverDir = folders.server;
    const QString &clientDir = folders.client;

    // Whatever listens on the issue computer's port is never connected to.
    QTcpServer issuePort;
    QVERIFY(issuePort.listen(QHostAddress::Any, 0));
    int connects = 0;
    connect(&issuePort, &QTcpServer::newConnection, this, [&connects] { ++connects; });

    const ReservedPort hmsPort, serverInbound, clientPort;
    const QByteArray database = "driver=QPSQL\nData Source=127.0.0.1:" + QByteArray::number(m_pg.port()) +
                                "\nInitial Catalog=rv3000\nUser ID=postgres\n";
    // conn_type 0 and an embedded file name: the plain edition ignores both.
    WriteFile(serverDir + QStringLiteral("/sys.ini"),
              "[sys]\nfserver=127.0.0.1\nfport=" + QByteArray::number(hmsPort.port()) + "\ncport=" +
                  QByteArray::number(issuePort.serverPort()) + "\nsport=" + QByteArray::number(serverInbound.port()) +
                  "\nconn_type=0\ndatabase=interface.db\n" + database);
    WriteFile(clientDir + QStringLiteral("/sys.ini"),
              "[sys]\nsport=" + QByteArray::number(clientPort.port()) + "\n" + database);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("CRELOX_DIR"), m_encoder);
    QProcess client, server;
    client.setProcessEnvironment(env);
    client.setWorkingDirectory(clientDir);
    client.start(QStringLiteral(IFCLIENT_BINARY));
    QVERIFY(client.waitForStarted());
    server.setWorkingDirectory(serverDir);
    server.start(QStringLiteral(IFSERVER_PLAIN_BINARY), {QStringLiteral("--headless")});
    QVERIFY(server.waitForStarted());
    // Ready once its database is connected.
    QByteArray serverSaid;
    QVERIFY2(WaitForDiagnostic(server, serverSaid, "Connected to the database", 30000), serverSaid.constData());

    QProcess sim;
    sim.setProcessChannelMode(QProcess::MergedChannels);
    sim.start(QStringLiteral(HMSSIM_BINARY),
              {QStringLiteral("--port"), QString::number(hmsPort.port()), QStringLiteral("--timeout"), QStringLiteral("30"),
               QStringLiteral("KR|WS7|KC1|G#55|RN101|GA261213|TI1400|GD261214|DT12:00|")});
    QVERIFY(sim.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(sim.state(), QProcess::NotRunning, 40000);
    const QByteArray said = sim.readAll();
    QVERIFY2(said.contains("answer   KA|WS7|KC1|G#55|ASOK|CTOK|") && sim.exitCode() == 0, said.constData());
    QCOMPARE(rows(), 1);

    // A blank card: the client finds the row in the shared database.
    QVERIFY(runTool({QStringLiteral("lay"), QStringLiteral("1001")}));
    QByteArray shown;
    QTRY_VERIFY_WITH_TIMEOUT(runTool({QStringLiteral("show")}, &shown) && shown.contains("room \"101\""), 10000);
    QVERIFY2(shown.contains("check-in \"2612131400\", check-out \"2612141200\""), shown.constData());
    QTRY_COMPARE_WITH_TIMEOUT(rows(), 0, 5000);
    QTest::qWait(200);
    QCOMPARE(connects, 0);

    server.terminate();
    client.terminate();
    QTRY_COMPARE_WITH_TIMEOUT(server.state(), QProcess::NotRunning, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QProcess::NotRunning, 15000);
    QCOMPARE(server.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestPlainRoad)
#include "tst_plain_road.moc"
