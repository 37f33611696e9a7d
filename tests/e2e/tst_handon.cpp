// The hand-on from the interface server to the issue client with the real
// programs: every key request answered OK reaches the client's queue once,
// in order, whichever of the two is down or killed meanwhile. A test HMS
// sends the requests; the client runs with the encoder simulator and no card
// on it, so what it stored stays in its queue to be looked at.
#include "common/linkrecord.h"
#include "tests/support/e2efixture.h"
#include "tests/support/reservedport.h"
#include "tests/support/serverfixture.h"
#include "tests/support/sqlfixture.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <csignal>

namespace {

// The G# of each row of a database's servermessage, in the order of the
// rows' ids (`where` narrows them).
QList<int> guestNumbers(const QString &file, const QString &where = {})
{
    QList<int> out;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("look"));
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery q(db);
            static const QRegularExpression gn(QStringLiteral("\\|G#(\\d+)\\|"));
            if (q.exec(QStringLiteral("select message from servermessage ") + where + QStringLiteral(" order by id")))
                while (q.next())
                    out << gn.match(QString::fromLatin1(q.value(0).toByteArray())).captured(1).toInt();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("look"));
    return out;
}

QList<int> oneTo(int n)
{
    QList<int> out;
    for (int i = 1; i <= n; ++i)
        out << i;
    return out;
}

} // namespace

class TestHandOn : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void clientDownWhileRequestsAreAnswered();
    void clientKilledInTheMiddle();
    void serverKilledInTheMiddle();
    void olderDatabaseIsBroughtUpToDate();

private:
    void startServer();
    void startClient();
    // Sends key requests G#from..to for computer 1 and waits for their answers.
    void sendKeyRequests(int from, int to);
    int answered() const;
    static void killHard(QProcess &program);

    std::unique_ptr<E2e::RoadFolders> m_folders;
    std::unique_ptr<ReservedPort> m_clientPort;
    std::unique_ptr<FakeHms> m_hms;
    QProcess m_server, m_client;
    QString m_serverDb, m_clientDb;
};

void TestHandOn::init()
{
    m_folders = std::make_unique<E2e::RoadFolders>();
    m_clientPort = std::make_unique<ReservedPort>();
    m_hms = std::make_unique<FakeHms>();
    m_serverDb = m_folders->server + QStringLiteral("/interface.db");
    m_clientDb = m_folders->client + QStringLiteral("/client.db");
    QVERIFY(SqlFixture::CreateSqlite(m_serverDb));
    QVERIFY(SqlFixture::CreateSqlite(m_clientDb));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("setup"));
        db.setDatabaseName(m_serverDb);
        QVERIFY(db.open());
        QVERIFY(QSqlQuery(db).exec(QStringLiteral("insert into workgroup values('1','127.0.0.1','')")));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("setup"));
    E2e::WriteFile(m_folders->server + QStringLiteral("/sys.ini"),
                   "[sys]\nfserver=127.0.0.1\nfport=" + QByteArray::number(m_hms->port()) +
                       "\ncport=" + QByteArray::number(m_clientPort->port()) +
                       "\nsport=0\nhport=0\nconn_type=0\ndatabase=" + m_serverDb.toUtf8() + "\n");
    E2e::WriteFile(m_folders->client + QStringLiteral("/sys.ini"),
                   "[sys]\nsport=" + QByteArray::number(m_clientPort->port()) +
                       "\ndriver=QSQLITE\nInitial Catalog=" + m_clientDb.toUtf8() + "\n");
}

void TestHandOn::cleanup()
{
    for (QProcess *p : {&m_server, &m_client}) {
        if (p->state() != QProcess::NotRunning) {
            p->terminate();
            if (!p->waitForFinished(10000))
                killHard(*p);
        }
    }
    m_hms.reset();
    m_clientPort.reset();
    m_folders.reset();
}

void TestHandOn::killHard(QProcess &program)
{
    ::kill(pid_t(program.processId()), SIGKILL);
    program.waitForFinished(10000);
}

void TestHandOn::startServer()
{
    const int linksBefore = m_hms->connections;
    m_server.setWorkingDirectory(m_folders->server);
    m_server.start(QStringLiteral(IFSERVERD_BINARY),
                   {QStringLiteral("--config"), m_folders->server + QStringLiteral("/sys.ini")});
    QVERIFY(m_server.waitForStarted());
    QByteArray said;
    QVERIFY2(E2e::WaitForDiagnostic(m_server, said, "Connected to the database", 30000), said.constData());
    // The link of this server (an earlier one's may still look up).
    QVERIFY(QTest::qWaitFor([&] { return m_hms->connections > linksBefore && m_hms->waitForLink(0); }, 30000));
}

void TestHandOn::startClient()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("CRELOX_DIR"), m_folders->encoder);
    m_client.setProcessEnvironment(env);
    m_client.setWorkingDirectory(m_folders->client);
    m_client.start(QStringLiteral(IFCLIENT_BINARY), {QStringLiteral("--headless")});
    QVERIFY(m_client.waitForStarted());
    QByteArray said;
    QVERIFY2(E2e::WaitForDiagnostic(m_client, said, "Listening for key messages", 30000), said.constData());
}

int TestHandOn::answered() const
{
    int n = 0;
    for (const QByteArray &unit : m_hms->units())
        n += unit.contains("|ASOK|CTOK|") ? 1 : 0;
    return n;
}

void TestHandOn::sendKeyRequests(int from, int to)
{
    const int before = answered();
    QByteArray burst;
    for (int g = from; g <= to; ++g)
        burst += Link::Frame("KR|WS1|KC1|G#" + QByteArray::number(g) + "|RN101|GA261213|GD261214|");
    m_hms->send(burst);
    QTRY_COMPARE_WITH_TIMEOUT(answered() - before, to - from + 1, 30000);
}

// The desk is off while 100 key requests are answered; started, it gets all
// of them, in order, each once, and the server marks them delivered.
void TestHandOn::clientDownWhileRequestsAreAnswered()
{
    startServer();
    sendKeyRequests(1, 100);
    QCOMPARE(guestNumbers(m_serverDb, QStringLiteral("where delivered = 0")), oneTo(100));

    startClient();
    QTRY_COMPARE_WITH_TIMEOUT(guestNumbers(m_clientDb).size(), 100, 30000);
    QCOMPARE(guestNumbers(m_clientDb), oneTo(100));
    QTRY_COMPARE_WITH_TIMEOUT(guestNumbers(m_serverDb, QStringLiteral("where delivered = 0")).size(), 0, 10000);
    QCOMPARE(guestNumbers(m_serverDb, QStringLiteral("where delivered = 1")), oneTo(100));
}

// The client is killed (no chance to answer or close) in the middle of a
// stream of 500 and started again: none lost, none twice, in order.
void TestHandOn::clientKilledInTheMiddle()
{
    startServer();
    startClient();
    sendKeyRequests(1, 250);
    QTRY_VERIFY_WITH_TIMEOUT(!guestNumbers(m_clientDb).isEmpty(), 30000);
    killHard(m_client);
    sendKeyRequests(251, 500);
    startClient();
    QTRY_COMPARE_WITH_TIMEOUT(guestNumbers(m_clientDb).size(), 500, 60000);
    QCOMPARE(guestNumbers(m_clientDb), oneTo(500));
    QTRY_COMPARE_WITH_TIMEOUT(guestNumbers(m_serverDb, QStringLiteral("where delivered = 0")).size(), 0, 10000);
}

// The server is killed in the middle of a stream: after its start it sends
// what was not confirmed again, and the client keeps each text once.
void TestHandOn::serverKilledInTheMiddle()
{
    startServer();
    startClient();
    sendKeyRequests(1, 250);
    QTRY_VERIFY_WITH_TIMEOUT(!guestNumbers(m_clientDb).isEmpty(), 30000);
    killHard(m_server);
    startServer();
    sendKeyRequests(251, 500);
    QTRY_COMPARE_WITH_TIMEOUT(guestNumbers(m_clientDb).size(), 500, 60000);
    QCOMPARE(guestNumbers(m_clientDb), oneTo(500));
    QCOMPARE(guestNumbers(m_serverDb), oneTo(500));
    QTRY_COMPARE_WITH_TIMEOUT(guestNumbers(m_serverDb, QStringLiteral("where delivered = 0")).size(), 0, 10000);
}

// A database made before texts waited for their confirmation: the server
// says what is missing and hands on as before; --init-database adds it, and
// the rows stored before count as delivered.
void TestHandOn::olderDatabaseIsBroughtUpToDate()
{
    QFile::remove(m_serverDb);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("older"));
        db.setDatabaseName(m_serverDb);
        QVERIFY(db.open());
        for (const char *statement :
             {"CREATE TABLE workgroup (computerid TEXT NOT NULL UNIQUE, computername TEXT, computerip TEXT)",
              "CREATE TABLE servermessage (id INTEGER PRIMARY KEY, message BLOB, sdatetime TEXT NOT NULL, computer TEXT)",
              "insert into workgroup values('1','127.0.0.1','')",
              "insert into servermessage(message, sdatetime, computer) values('KR|WS1|KC1|G#0|', '2026-12-01T10:00:00.000', '127.0.0.1')"})
            QVERIFY2(QSqlQuery(db).exec(QString::fromLatin1(statement)), statement);
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("older"));

    startClient();
    const int linksBefore = m_hms->connections;
    m_server.setWorkingDirectory(m_folders->server);
    m_server.start(QStringLiteral(IFSERVERD_BINARY),
                   {QStringLiteral("--config"), m_folders->server + QStringLiteral("/sys.ini")});
    QByteArray said;
    QVERIFY2(E2e::WaitForDiagnostic(m_server, said, "has no column delivered", 30000), said.constData());
    QVERIFY(QTest::qWaitFor([&] { return m_hms->connections > linksBefore && m_hms->waitForLink(0); }, 30000));
    sendKeyRequests(1, 3);
    QTRY_COMPARE_WITH_TIMEOUT(guestNumbers(m_clientDb), oneTo(3), 30000);
    m_server.terminate();
    QVERIFY(m_server.waitForFinished(10000));

    QProcess init;
    init.start(QStringLiteral(IFSERVERD_BINARY), {QStringLiteral("--config"), m_folders->server + QStringLiteral("/sys.ini"),
                                                 QStringLiteral("--init-database")});
    QVERIFY(init.waitForFinished(30000));
    const QByteArray output = init.readAllStandardOutput();
    QCOMPARE(init.exitCode(), 0);
    QVERIFY2(output.contains("added the column delivered of servermessage and the table messagereceived"),
             output.constData());
    QCOMPARE(guestNumbers(m_serverDb, QStringLiteral("where delivered = 1")), QList<int>({0, 1, 2, 3}));

    // Now the server keeps what it stores waiting until the client has it.
    startServer();
    sendKeyRequests(4, 5);
    QTRY_COMPARE_WITH_TIMEOUT(guestNumbers(m_clientDb), oneTo(5), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(guestNumbers(m_serverDb, QStringLiteral("where delivered = 0")).size(), 0, 10000);
}

QTEST_GUILESS_MAIN(TestHandOn)
#include "tst_handon.moc"
