// The status port's HTTP server and its limits: what a request may be, who
// is taken, and how a refusal is told.

#include "common/allowlist.h"
#include "server/core/httpport.h"

#include <QTcpSocket>
#include <QTest>

namespace
{
Q_LOGGING_CATEGORY(lcTest, "test.http")

// Sends `request` from `from` and waits for the answer: all of it when the
// port closes the connection, else until `until` has arrived.
QByteArray Exchange(quint16 port, const QByteArray &request, const QByteArray &until = QByteArray(),
                    const QHostAddress &from = QHostAddress::LocalHost, bool *closed = nullptr)
{
    QTcpSocket socket;
    socket.bind(from);
    socket.connectToHost(QHostAddress::LocalHost, port);
    QByteArray reply;
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { reply += socket.readAll(); });
    if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000))
        return reply;
    socket.write(request);
    (void)QTest::qWaitFor(
        [&] {
            return socket.state() == QAbstractSocket::UnconnectedState ||
                   (!until.isEmpty() && reply.contains(until));
        },
        10000);
    reply += socket.readAll();
    if (closed)
        *closed = socket.state() == QAbstractSocket::UnconnectedState;
    return reply;
}

QByteArray Get(const QByteArray &path, const QByteArray &headers = QByteArray())
{
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
}
} // namespace

class TestHttpPort : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void requestLimits_data();
    void requestLimits();
    void keepsTheConnectionForTheNextRequest();
    void refusedPeersAreClosedUnreadAndToldOnce();

private:
    AllowList *m_allow = nullptr;
    HttpPort *m_port = nullptr;
    QByteArrayList m_paths; // what the handler was asked
};

void TestHttpPort::init()
{
    m_paths.clear();
    m_allow = new AllowList;
    m_allow->set({}, true);
    m_port = new HttpPort(
        [this](const QByteArray &path) {
            m_paths << path;
            return HttpPort::Response{200, "text/plain", "served " + path.left(20)};
        },
        lcTest());
    QString error;
    QVERIFY2(m_port->listen({QHostAddress::LocalHost}, 0, m_allow, {}, &error), qPrintable(error));
}

void TestHttpPort::cleanup()
{
    delete m_port;
    delete m_allow;
}

void TestHttpPort::requestLimits_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<bool>("served");
    const QByteArray path8k =
        "/" + QByteArray(8192 - 16, 'p'); // and "GET ", " HTTP/1.1" and CR LF: 8,192 bytes
    QTest::newRow("request line of 8 KB") << Get(path8k) << QByteArray("200") << true;
    QTest::newRow("request line over 8 KB") << Get(path8k + "p") << QByteArray("414") << false;
    QTest::newRow("query makes it over 8 KB")
        << Get(path8k.left(8000) + "?q=" + QByteArray(300, 'q')) << QByteArray("414") << false;
    const QByteArray header = "X-Filler: " + QByteArray(1000, 'h') + "\r\n";
    QTest::newRow("headers under 16 KB")
        << Get("/", header.repeated(15)) << QByteArray("200") << true;
    QTest::newRow("headers over 16 KB")
        << Get("/", header.repeated(17)) << QByteArray("431") << false;
    QTest::newRow("POST") << QByteArray(
                                 "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc")
                          << QByteArray("405") << false;
    QTest::newRow("DELETE") << QByteArray("DELETE / HTTP/1.1\r\nHost: x\r\n\r\n")
                            << QByteArray("405") << false;
    QTest::newRow("GET with a body")
        << Get("/", "Content-Length: 5\r\n") + "abcde" << QByteArray("413") << false;
    QTest::newRow("GET with a chunked body")
        << Get("/", "Transfer-Encoding: chunked\r\n") + "5\r\nabcde\r\n0\r\n\r\n"
        << QByteArray("413") << false;
}

// A refusal is answered and its connection closed; the handler never sees it.
void TestHttpPort::requestLimits()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, status);
    QFETCH(bool, served);
    bool closed = false;
    const QByteArray reply = Exchange(m_port->port(), request, served ? "served" : QByteArray(),
                                      QHostAddress::LocalHost, &closed);
    QVERIFY2(reply.startsWith("HTTP/1.1 " + status), reply.left(200).constData());
    QCOMPARE(m_paths.size(), served ? 1 : 0);
    if (!served) {
        QVERIFY(closed);
        if (status == "405")
            QVERIFY(reply.contains("Allow: GET, HEAD\r\n"));
    }
}

// Two requests on one connection, the second a HEAD: both served, the HEAD
// without a body.
void TestHttpPort::keepsTheConnectionForTheNextRequest()
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_port->port());
    QByteArray reply;
    connect(&socket, &QTcpSocket::readyRead, &socket, [&] { reply += socket.readAll(); });
    socket.write(Get("/one") + "HEAD /two HTTP/1.1\r\nHost: x\r\n\r\n");
    QTRY_COMPARE(reply.count("HTTP/1.1 200"), 2);
    QTRY_VERIFY(reply.endsWith("\r\n\r\n")); // the HEAD's answer ends with its head
    QCOMPARE(m_paths, (QByteArrayList{"/one", "/two"}));
    QCOMPARE(reply.count("served /one"), 1);
    QVERIFY(!reply.contains("served /two"));
    QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
}

// A peer not allowed is closed before anything is read or answered, and so
// is one over the caps; each address is told once however often it tries.
void TestHttpPort::refusedPeersAreClosedUnreadAndToldOnce()
{
    m_allow->set({QStringLiteral("127.0.0.3")}, false);
    m_port->setLimits({.connections = 3, .perAddress = 2});
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                           "^Refused a connection to the status port from "
                                           "127\\.0\\.0\\.1: it is not allowed")));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(Exchange(m_port->port(), Get("/")), QByteArray());
    // Allowed, but over the caps: two from one address, then a third.
    QList<QTcpSocket *> held;
    for (int i = 0; i < 2; ++i) {
        held << new QTcpSocket(this);
        held.last()->bind(QHostAddress(QStringLiteral("127.0.0.3")));
        held.last()->connectToHost(QHostAddress::LocalHost, m_port->port());
    }
    QTRY_COMPARE(m_port->connections(), 2);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                           "127\\.0\\.0\\.3: the address has 2 connections open")));
    QCOMPARE(Exchange(m_port->port(), Get("/"), {}, QHostAddress(QStringLiteral("127.0.0.3"))),
             QByteArray());
    QCOMPARE(Exchange(m_port->port(), Get("/"), {}, QHostAddress(QStringLiteral("127.0.0.3"))),
             QByteArray());
    QVERIFY(m_paths.isEmpty());
    // One held goes: the address is taken again.
    delete held.takeFirst();
    QTRY_COMPARE(m_port->connections(), 1);
    QVERIFY(Exchange(m_port->port(), Get("/"), "served", QHostAddress(QStringLiteral("127.0.0.3")))
                .startsWith("HTTP/1.1 200"));
    qDeleteAll(held);
}

QTEST_GUILESS_MAIN(TestHttpPort)
#include "tst_httpport.moc"
