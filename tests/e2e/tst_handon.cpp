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
#include <QSslCertificate>
#include <QTcpServer>
#include <QTcpSocket>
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
    void overTlsAKeyRequestBecomesACard();
    void plainPeerOfATlsClientIsRefused();
    void wrongPeerIsRefused_data();
    void wrongPeerIsRefused();
    void expiredCertificateIsNamed();
    void deskCertificateExpiringSoonIsWarned();

private:
    void startServer();
    void startClient(bool listens = true);
    // Certificates made by the project's tool: `dir` holds a CA and a
    // server certificate; a desk bundle for `deskName` is installed in
    // `dir`/desk. Gives the settings lines of both programs.
    bool makeCertificates(const QString &dir, const QString &deskName, QByteArray *serverLines,
                          QByteArray *clientLines, const QStringList &deskOptions = {});
    void appendSettings(const QString &folder, const QByteArray &lines);
    // Sends key requests G#from..to for computer 1 and waits for their answers.
    void sendKeyRequests(int from, int to);
    int answered() const;
    static void killHard(QProcess &program);

    std::unique_ptr<E2e::RoadFolders> m_folders;
    std::unique_ptr<ReservedPort> m_clientPort;
    std::unique_ptr<FakeHms> m_hms;
    QProcess m_server, m_client;
    QString m_serverDb, m_clientDb;
    QByteArray m_serverSaid, m_clientSaid; // their diagnostics so far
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
    m_serverSaid.clear();
    QVERIFY2(E2e::WaitForDiagnostic(m_server, m_serverSaid, "Connected to the database", 30000),
             m_serverSaid.constData());
    // The link of this server (an earlier one's may still look up).
    QVERIFY(QTest::qWaitFor([&] { return m_hms->connections > linksBefore && m_hms->waitForLink(0); }, 30000));
}

void TestHandOn::startClient(bool listens)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("CRELOX_DIR"), m_folders->encoder);
    m_client.setProcessEnvironment(env);
    m_client.setWorkingDirectory(m_folders->client);
    m_client.start(QStringLiteral(IFCLIENT_BINARY), {QStringLiteral("--headless")});
    QVERIFY(m_client.waitForStarted());
    m_clientSaid.clear();
    if (listens)
        QVERIFY2(E2e::WaitForDiagnostic(m_client, m_clientSaid, "Listening for key messages", 30000),
                 m_clientSaid.constData());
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

bool TestHandOn::makeCertificates(const QString &dir, const QString &deskName, QByteArray *serverLines,
                                  QByteArray *clientLines, const QStringList &deskOptions)
{
    const auto tool = [](const QStringList &args) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral(CERTS_TOOL), args);
        const bool ok = p.waitForFinished(60000) && p.exitCode() == 0;
        if (!ok)
            qWarning("ifserver-certs %s: %s", qPrintable(args.join(QLatin1Char(' '))), p.readAll().constData());
        return ok;
    };
    const QString bundle = dir + QStringLiteral("/desk.tar");
    if (!tool({QStringLiteral("init"), QStringLiteral("--dir"), dir, QStringLiteral("--name"), QStringLiteral("ifserver")}) ||
        !tool(QStringList{QStringLiteral("desk"), deskName, QStringLiteral("--dir"), dir, QStringLiteral("--out"), bundle} +
              deskOptions) ||
        !tool({QStringLiteral("install-bundle"), bundle, QStringLiteral("--dir"), dir + QStringLiteral("/desk")}))
        return false;
    const QByteArray d = dir.toUtf8();
    *serverLines = "tls_ca=" + d + "/ca.pem\ntls_cert=" + d + "/server.pem\ntls_key=" + d + "/server.key\n";
    *clientLines = "tls_ca=" + d + "/desk/ca.pem\ntls_cert=" + d + "/desk/desk.pem\ntls_key=" + d + "/desk/desk.key\n";
    return true;
}

void TestHandOn::appendSettings(const QString &folder, const QByteArray &lines)
{
    QFile ini(folder + QStringLiteral("/sys.ini"));
    QVERIFY(ini.open(QIODevice::Append));
    ini.write(lines);
}

// Over TLS, through a recording proxy between server and client: the text
// arrives, becomes a card, and the proxy sees no room number or name.
void TestHandOn::overTlsAKeyRequestBecomesACard()
{
    QByteArray serverLines, clientLines;
    QVERIFY(makeCertificates(m_folders->root.filePath(QStringLiteral("site")), QStringLiteral("127.0.0.1"),
                             &serverLines, &clientLines));
    // The server reaches the desk through the proxy.
    QTcpServer proxy;
    QVERIFY(proxy.listen(QHostAddress::LocalHost));
    QByteArray seen;
    connect(&proxy, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket *in = proxy.nextPendingConnection()) {
            auto *out = new QTcpSocket(in);
            out->connectToHost(QHostAddress::LocalHost, m_clientPort->port());
            connect(in, &QTcpSocket::readyRead, out, [in, out, &seen] {
                const QByteArray bytes = in->readAll();
                seen += bytes;
                out->write(bytes);
            });
            connect(out, &QTcpSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
            connect(out, &QTcpSocket::disconnected, in, &QTcpSocket::disconnectFromHost);
            connect(in, &QTcpSocket::disconnected, out, &QTcpSocket::disconnectFromHost);
        }
    });
    QString ini = QString::fromUtf8(
        [&] { QFile f(m_folders->server + QStringLiteral("/sys.ini")); f.open(QIODevice::ReadOnly); return f.readAll(); }());
    ini.replace(QStringLiteral("cport=%1").arg(m_clientPort->port()), QStringLiteral("cport=%1").arg(proxy.serverPort()));
    E2e::WriteFile(m_folders->server + QStringLiteral("/sys.ini"), ini.toUtf8() + serverLines);
    appendSettings(m_folders->client, clientLines);

    startClient();
    startServer();
    QVERIFY(!m_serverSaid.contains("not authenticated"));
    QByteArray burst = Link::Frame("KR|WS1|KC1|G#1|RN4711|GNMustermann|GA261213|TI1400|GD261214|DT12:00|");
    m_hms->send(burst);
    QTRY_COMPARE_WITH_TIMEOUT(guestNumbers(m_clientDb), QList<int>{1}, 30000);
    QVERIFY(!seen.isEmpty());
    QVERIFY(!seen.contains("4711"));
    QVERIFY(!seen.contains("Mustermann"));
    QVERIFY(!seen.contains("KR|"));

    QVERIFY(E2e::RunCreloxTool(QStringLiteral(CRELOX_TOOL), m_folders->encoder, {QStringLiteral("lay"), QStringLiteral("1001")}));
    QByteArray shown;
    QTRY_VERIFY_WITH_TIMEOUT(E2e::RunCreloxTool(QStringLiteral(CRELOX_TOOL), m_folders->encoder, {QStringLiteral("show")},
                                                &shown) &&
                                 shown.contains("room \"4711\""),
                             10000);
}

// A text sent in plain TCP to a client that speaks TLS is never read as one.
void TestHandOn::plainPeerOfATlsClientIsRefused()
{
    QByteArray serverLines, clientLines;
    QVERIFY(makeCertificates(m_folders->root.filePath(QStringLiteral("site")), QStringLiteral("127.0.0.1"),
                             &serverLines, &clientLines));
    appendSettings(m_folders->client, clientLines);
    startClient();
    QTcpSocket plain;
    plain.connectToHost(QHostAddress::LocalHost, m_clientPort->port());
    QVERIFY(plain.waitForConnected(5000));
    plain.write("1\x01" + Link::Terminated("KR|WS1|KC1|G#1|RN101|GA261213|GD261214|"));
    QTRY_COMPARE_WITH_TIMEOUT(plain.state(), QAbstractSocket::UnconnectedState, 10000);
    QVERIFY2(E2e::WaitForDiagnostic(m_client, m_clientSaid, "Refused key messages from 127.0.0.1", 10000),
             m_clientSaid.constData());
    QCOMPARE(guestNumbers(m_clientDb), QList<int>{});
    QVERIFY(plain.readAll().isEmpty() || !plain.readAll().contains('\x06'));
}

void TestHandOn::wrongPeerIsRefused_data()
{
    QTest::addColumn<QString>("deskName");   // the name the desk's certificate carries
    QTest::addColumn<bool>("otherCaDesk");   // the desk's certificate is of another CA
    QTest::addColumn<bool>("otherCaServer"); // the server's certificate is of another CA
    QTest::addColumn<QByteArray>("said");    // which program says what
    QTest::addColumn<QByteArray>("clientAllow"); // the client's allow list
    QTest::addRow("desk of another CA") << QStringLiteral("127.0.0.1") << true << false
                                        << QByteArray("server: Issue computer 1 (127.0.0.1, port") << QByteArray();
    QTest::addRow("desk named otherwise") << QStringLiteral("desk9") << false << false
                                          << QByteArray("server: TLS: The host name did not match") << QByteArray();
    QTest::addRow("server of another CA") << QStringLiteral("127.0.0.1") << false << true
                                          << QByteArray("client: Refused key messages from 127.0.0.1") << QByteArray();
    // The client allows the server by name: the server's certificate
    // (made for "ifserver") must name it.
    QTest::addRow("server named otherwise")
        << QStringLiteral("127.0.0.1") << false << false
        << QByteArray("client: Refused key messages from 127.0.0.1: its certificate names no allowed host")
        << QByteArray("allow=localhost\n");
}

// A peer with a certificate of another CA, or of the right CA for another
// computer, is refused on either side: nothing is stored at the desk.
void TestHandOn::wrongPeerIsRefused()
{
    QFETCH(QString, deskName);
    QFETCH(bool, otherCaDesk);
    QFETCH(bool, otherCaServer);
    QFETCH(QByteArray, said);
    QFETCH(QByteArray, clientAllow);
    QByteArray serverLines, clientLines, otherServer, otherClient;
    QVERIFY(makeCertificates(m_folders->root.filePath(QStringLiteral("site")), deskName, &serverLines, &clientLines));
    QVERIFY(makeCertificates(m_folders->root.filePath(QStringLiteral("other")), QStringLiteral("127.0.0.1"), &otherServer,
                             &otherClient));
    if (otherCaDesk) {
        // The desk trusts the site's CA, but shows a certificate of another.
        clientLines.replace(m_folders->root.filePath(QStringLiteral("site/desk/desk")).toUtf8(),
                            m_folders->root.filePath(QStringLiteral("other/desk/desk")).toUtf8());
    }
    if (otherCaServer) {
        serverLines.replace(m_folders->root.filePath(QStringLiteral("site/server")).toUtf8(),
                            m_folders->root.filePath(QStringLiteral("other/server")).toUtf8());
    }
    appendSettings(m_folders->server, serverLines);
    appendSettings(m_folders->client, clientLines + clientAllow);
    startClient();
    startServer();
    sendKeyRequests(1, 1);
    const bool byServer = said.startsWith("server: ");
    const QByteArray text = said.mid(said.indexOf(' ') + 1);
    QVERIFY2(E2e::WaitForDiagnostic(byServer ? m_server : m_client, byServer ? m_serverSaid : m_clientSaid, text, 20000),
             (byServer ? m_serverSaid : m_clientSaid).constData());
    if (byServer)
        QVERIFY2(m_serverSaid.contains("TLS: "), m_serverSaid.constData());
    QCOMPARE(guestNumbers(m_clientDb), QList<int>{});
    QCOMPARE(guestNumbers(m_serverDb, QStringLiteral("where delivered = 0")), QList<int>{1}); // it waits
}

// An expired certificate: the client names it and takes nothing; the
// server's check names it too.
void TestHandOn::expiredCertificateIsNamed()
{
    QByteArray serverLines, clientLines;
    QVERIFY(makeCertificates(m_folders->root.filePath(QStringLiteral("site")), QStringLiteral("127.0.0.1"),
                             &serverLines, &clientLines, {QStringLiteral("--days"), QStringLiteral("0")}));
    const QString deskCert = m_folders->root.filePath(QStringLiteral("site/desk/desk.pem"));
    const QList<QSslCertificate> certs = QSslCertificate::fromPath(deskCert);
    QVERIFY(!certs.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentDateTimeUtc() > certs.first().expiryDate(), 5000);
    appendSettings(m_folders->client, clientLines);
    startClient(false);
    QVERIFY2(E2e::WaitForDiagnostic(m_client, m_clientSaid, "The listener stays closed", 20000), m_clientSaid.constData());
    QVERIFY2(m_clientSaid.contains("tls_cert: the certificate in " + deskCert.toUtf8() + " expired on"),
             m_clientSaid.constData());

    // The same file as the server's certificate: --check-config names it.
    serverLines.replace(m_folders->root.filePath(QStringLiteral("site/server.pem")).toUtf8(), deskCert.toUtf8());
    serverLines.replace(m_folders->root.filePath(QStringLiteral("site/server.key")).toUtf8(),
                        m_folders->root.filePath(QStringLiteral("site/desk/desk.key")).toUtf8());
    appendSettings(m_folders->server, serverLines);
    QProcess check;
    check.start(QStringLiteral(IFSERVERD_BINARY), {QStringLiteral("--config"), m_folders->server + QStringLiteral("/sys.ini"),
                                                  QStringLiteral("--check-config")});
    QVERIFY(check.waitForFinished(30000));
    const QByteArray output = check.readAllStandardOutput();
    QCOMPARE(check.exitCode(), 1);
    QVERIFY2(output.contains("tls_cert: the certificate in " + deskCert.toUtf8() + " expired on"), output.constData());
}

// A desk whose certificate expires within 30 days is still served, and the
// server says so.
void TestHandOn::deskCertificateExpiringSoonIsWarned()
{
    QByteArray serverLines, clientLines;
    QVERIFY(makeCertificates(m_folders->root.filePath(QStringLiteral("site")), QStringLiteral("127.0.0.1"),
                             &serverLines, &clientLines, {QStringLiteral("--days"), QStringLiteral("10")}));
    appendSettings(m_folders->server, serverLines);
    appendSettings(m_folders->client, clientLines);
    startClient();
    QVERIFY2(m_clientSaid.contains("expires on"), m_clientSaid.constData()); // the desk's own warning
    startServer();
    sendKeyRequests(1, 1);
    QTRY_COMPARE_WITH_TIMEOUT(guestNumbers(m_clientDb), QList<int>{1}, 30000);
    QVERIFY2(E2e::WaitForDiagnostic(m_server, m_serverSaid,
                                    "Issue computer 1 (127.0.0.1): its certificate expires on", 10000),
             m_serverSaid.constData());
}

QTEST_GUILESS_MAIN(TestHandOn)
#include "tst_handon.moc"
