// The whole road of a key card with the real programs: the HMS simulator
// sends a key request and a key delete, the interface server stores them and
// hands them on, the issue client performs them on the encoder simulator.
#include "tests/support/e2efixture.h"
#include "tests/support/reservedport.h"
#include "tests/support/sqlfixture.h"

#include <QDir>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Opens the SQLite file under the connection name "count", runs `sql` and returns the first column
// of the first row as an int, or -1 when the open, the query or the first row fails. The inner
// block ends the handle before `removeDatabase`, which would otherwise find the connection still
// in use.
int count(const QString &dbFile, const QString &sql)
{
    int n = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("count"));
        db.setDatabaseName(dbFile);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(sql) && q.next())
                n = q.value(0).toInt();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("count"));
    return n;
}

} // namespace

class TestWholeRoad : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void keyRequestAndKeyDelete();

private:
    bool runTool(const QStringList &args, QByteArray *output = nullptr);
    QString m_encoder;
};

bool TestWholeRoad::runTool(const QStringList &args, QByteArray *output)
{
    return E2e::RunCreloxTool(QStringLiteral(CRELOX_TOOL), m_encoder, args, output);
}

// One key card's full path across the two programs and the encoder simulator: a key request lays
// card 1001 as a guest card, then a key delete cancels the guest card 1002.
void TestWholeRoad::keyRequestAndKeyDelete()
{
    const E2e::RoadFolders folders;
    m_encoder = folders.encoder;
    const QString &serverDir = folders.server;
    const QString &clientDir = folders.client;
    // Each reserved port is used by only one side: the HMS link, the server-to-client link, and
    // the server's inbound listener.
    const ReservedPort hmsPort, clientPort, inboundPort;

    const QString serverDb = serverDir + QStringLiteral("/interface.db");
    const QString clientDb = clientDir + QStringLiteral("/client.db");
    QVERIFY(SqlFixture::CreateSqlite(serverDb));
    QVERIFY(SqlFixture::CreateSqlite(clientDb));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("setup"));
        db.setDatabaseName(serverDb);
        QVERIFY(db.open());
        QVERIFY(QSqlQuery(db).exec(QStringLiteral("insert into workgroup values('1','127.0.0.1','')")));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("setup"));
    // The server's `cport` is the client's `sport`, so the server reaches the client's listener;
    // `fport` points it at the HMS simulator that each `hms` call starts.
    E2e::WriteFile(serverDir + QStringLiteral("/sys.ini"),
              "[sys]\nfserver=127.0.0.1\nfport=" + QByteArray::number(hmsPort.port()) + "\ncport=" +
                  QByteArray::number(clientPort.port()) + "\nsport=" + QByteArray::number(inboundPort.port()) +
                  "\nconn_type=0\ndatabase=interface.db\n");
    E2e::WriteFile(clientDir + QStringLiteral("/sys.ini"),
              "[sys]\nsport=" + QByteArray::number(clientPort.port()) + "\ndriver=QSQLITE\nInitial Catalog=client.db\n");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Only the client gets `CRELOX_DIR`: it performs the cards on the encoder simulator in that
    // folder, and `runTool` works on the same folder.
    env.insert(QStringLiteral("CRELOX_DIR"), m_encoder);
    QProcess client, server;
    client.setProcessEnvironment(env);
    client.setWorkingDirectory(clientDir);
    client.start(QStringLiteral(IFCLIENT_BINARY));
    QVERIFY(client.waitForStarted());
    server.setWorkingDirectory(serverDir);
    server.start(QStringLiteral(IFSERVER_BINARY));
    QVERIFY(server.waitForStarted());
    // The server opens its database at the end of its start-up (about 4 s):
    // the HMS comes once it did, and the server's reconnect timer finds it.
    QByteArray serverSaid;
    QVERIFY2(E2e::WaitForDiagnostic(server, serverSaid, "Connected to the database", 30000), serverSaid.constData());

    // Runs the HMS simulator once for `record` and returns its merged output followed by "exit N".
    // The 40 s wait outlasts the simulator's own 30 s timeout.
    const auto hms = [&](const QString &record) {
        QProcess sim;
        sim.setProcessChannelMode(QProcess::MergedChannels);
        sim.start(QStringLiteral(HMSSIM_BINARY),
                  {QStringLiteral("--port"), QString::number(hmsPort.port()), QStringLiteral("--timeout"),
                   QStringLiteral("30"), record});
        if (!sim.waitForStarted())
            return QByteArray("not started");
        sim.waitForFinished(40000);
        return sim.readAll() + "exit " + QByteArray::number(sim.exitCode());
    };

    // A key request, then a blank card on the encoder.
    const QByteArray first = hms(QStringLiteral("KR|WS7|KC1|G#55|RN101|GA261213|TI1400|GD261214|DT12:00|"));
    QVERIFY2(first.contains("answer   KA|WS7|KC1|G#55|ASOK|CTOK|") && first.endsWith("exit 0"), first.constData());
    // The client's `servermessage` table goes to 1 when the request arrives and back to 0 once the
    // card work on the encoder is done.
    QTRY_COMPARE_WITH_TIMEOUT(count(clientDb, QStringLiteral("select count(*) from servermessage")), 1, 5000);
    // Lays a blank card 1001 on the encoder, so the pending key request has a card to write.
    QVERIFY(runTool({QStringLiteral("lay"), QStringLiteral("1001")}));
    QByteArray shown;
    QTRY_VERIFY_WITH_TIMEOUT(runTool({QStringLiteral("show")}, &shown) && shown.contains("room \"101\""), 5000);
    // GA261213 with TI1400 gives the check-in "2612131400", and GD261214 with DT12:00 gives the
    // check-out "2612141200".
    QVERIFY2(shown.contains("check-in \"2612131400\", check-out \"2612141200\""), shown.constData());
    QTRY_COMPARE_WITH_TIMEOUT(count(clientDb, QStringLiteral("select count(*) from servermessage")), 0, 5000);

    // A key delete for a guest card laid on the encoder. The server links
    // to the HMS again within its 6 s reconnect period.
    const QByteArray second = hms(QStringLiteral("KD|WS7|KC1|G#56|RN101|"));
    QVERIFY2(second.contains("answer   KA|WS7|KC1|G#56|ASOK|CTOK|") && second.endsWith("exit 0"), second.constData());
    QTRY_COMPARE_WITH_TIMEOUT(count(clientDb, QStringLiteral("select count(*) from servermessage")), 1, 5000);
    // Lays guest card 1002 for room 101 with the first request's dates, so the key delete has a
    // guest card to cancel; the room then shows as "".
    QVERIFY(runTool({QStringLiteral("lay-guest"), QStringLiteral("101"), QStringLiteral("2612131400"),
                     QStringLiteral("2612141200"), QStringLiteral("1002")}));
    QTRY_VERIFY_WITH_TIMEOUT(runTool({QStringLiteral("show")}, &shown) && shown.contains("room \"\""), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(count(clientDb, QStringLiteral("select count(*) from servermessage")), 0, 5000);

    // The server keeps both requests; the encoder saw both calls.
    QCOMPARE(count(serverDb, QStringLiteral("select count(*) from servermessage where computer = '127.0.0.1'")), 2);
    QByteArray journal;
    // The encoder's journal has one entry for each card operation; the two checks below tie those
    // entries to the two requests.
    QVERIFY(runTool({QStringLiteral("journal")}, &journal));
    QVERIFY(journal.contains("IssueCard room=101 flags=0 begin=2612131400 end=2612141200 card=1001"));
    QVERIFY(journal.contains("CancelCard card=1002"));

    // Both programs get SIGTERM and must finish within the waits below, which makes the test fail
    // if either one hangs on stop.
    server.terminate();
    client.terminate();
    QVERIFY(server.waitForFinished(10000));
    QVERIFY(client.waitForFinished(5000));
}

QTEST_GUILESS_MAIN(TestWholeRoad)
#include "tst_whole_road.moc"
