// The inbound listener with real loopback peers: an HMS-side interface that
// connects in, a workstation that answers, and the HMS that gets the relay.
#include "server/core/inboundrelay.h"
#include "server/core/servercore.h"
#include "tests/support/serverfixture.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>

using namespace Link;

namespace {
// A loopback workstation: collects what is forwarded and can answer it.
using Workstation = FakeIssueComputer;
} // namespace

class TestInbound : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void lsIsAnsweredWithTheInboundSet_data();
    void lsIsAnsweredWithTheInboundSet();
    void laInItsOwnReadEndsTheWait();
    void forwardAndRelay();
    void noWorkstationNoForward_data();
    void noWorkstationNoForward();
    void secondWorkstationGetsTheFailureAnswer();
    void linkEndDuringExit();
    void aliasNamesAnotherHost();
    void recordsInOneSegment();
    void peerOutsideTheAllowList();
    void unknownWorkstationIsNeverReached();
    void peersBeyondTheCapAreRefused();

private:
    // `hmsPort` 0: the fake HMS's.
    void start(const QByteArray &extra = {}, int hmsPort = 0);
    QTcpSocket *connectPeer();

    std::unique_ptr<WorkFolder> m_folder;
    std::unique_ptr<FakeHms> m_hms;
    std::unique_ptr<Workstation> m_workstation;
    std::unique_ptr<ServerCore> m_core;
    QList<QTcpSocket *> m_peers;
    QByteArray m_fromServer; // what the peers received, in order
};

void TestInbound::init()
{
    m_folder = std::make_unique<WorkFolder>();
    m_hms = std::make_unique<FakeHms>();
    m_workstation = std::make_unique<Workstation>();
    m_fromServer.clear();
}

void TestInbound::cleanup()
{
    qDeleteAll(m_peers);
    m_peers.clear();
    m_core.reset();
    m_workstation.reset();
    m_hms.reset();
    m_folder.reset();
}

void TestInbound::start(const QByteArray &extra, int hmsPort)
{
    m_folder->writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(hmsPort ? hmsPort : m_hms->port()) +
                            "\ncport=" + QByteArray::number(m_workstation->port()) +
                            "\nsport=0\n" + extra); // the listener's own free port
    m_core = std::make_unique<ServerCore>();
    m_core->loadSettings();
    m_core->openLogs();
    m_core->startListener();
}

QTcpSocket *TestInbound::connectPeer()
{
    auto *peer = new QTcpSocket;
    m_peers << peer;
    connect(peer, &QTcpSocket::readyRead, this, [this, peer] { m_fromServer += peer->readAll(); });
    peer->connectToHost(QHostAddress::LocalHost, m_core->inboundPort());
    peer->waitForConnected(2000);
    return peer;
}

static void send(QTcpSocket *peer, const QByteArray &bytes)
{
    peer->write(bytes);
    peer->flush();
}

void TestInbound::lsIsAnsweredWithTheInboundSet_data()
{
    // The peer's LS ends the HMS link's reconnecting only when that link is
    // up: a link that is down keeps being retried.
    QTest::addColumn<bool>("hmsLinkUp");
    QTest::addRow("HMS link up") << true;
    QTest::addRow("HMS link down") << false;
}

void TestInbound::lsIsAnsweredWithTheInboundSet()
{
    QFETCH(bool, hmsLinkUp);
    // A link that is down stays down: nothing listens on port 1, so a tick
    // of the reconnect timer on a slow machine cannot bring it up.
    start({}, hmsLinkUp ? 0 : 1);
    if (hmsLinkUp) {
        m_core->activateLink();
        QVERIFY(m_hms->waitForLinkOf(*m_core));
    }
    m_core->startReconnecting();
    QTcpSocket *peer = connectPeer();
    QElapsedTimer clock;
    clock.start();
    const QByteArray ls = Frame(LinkStartText(QDateTime::currentDateTime()));
    send(peer, ls);
    QTRY_VERIFY_WITH_TIMEOUT(m_fromServer.contains("\x02LA|"), 6000);
    QVERIFY(clock.elapsed() >= 2900); // 1 s, then four pauses of 500 ms
    QVERIFY(m_fromServer.startsWith("\x02LD|DA"));
    QVERIFY(m_fromServer.contains(Frame("LR|RIKR|FLK#KCKTRNWSDTGAGDGG|") + Frame("LR|RIKD|FLKCRNWSDATI|") +
                                  Frame("LR|RIKA|FLASKCWSCT|")));
    QVERIFY(m_core->state().awaitingLA);
    QCOMPARE(m_core->isReconnecting(), !hmsLinkUp);
    // five lines in the sent-records memo
    QCOMPARE(m_core->sentLines().filter(QRegularExpression(QStringLiteral("^\\d{14}:\\x02"))).size(), 5);
    // Logged: the received text as read; the sent records, one per second.
    QVERIFY(m_folder->read(QStringLiteral("Receiveinfo.ini")).contains("=" + ls + "\n"));
    const QByteArray sent = m_folder->read(QStringLiteral("Sentinfo.ini"));
    // Every entry is kept, also those of one second (counted by their keys:
    // a check byte may be a line end).
    const QRegularExpression entryKey(QStringLiteral("(^|\\n)\\d{14}(\\.\\d+)?=\\x02"));
    QCOMPARE(QString::fromLatin1(sent).count(entryKey), 5);
    QVERIFY(sent.contains("\x02LA|"));
    QVERIFY(m_workstation->received.isEmpty()); // no WS: never forwarded
}

void TestInbound::laInItsOwnReadEndsTheWait()
{
    start();
    QTcpSocket *peer = connectPeer();
    send(peer, Frame(LinkStartText(QDateTime::currentDateTime())));
    QTRY_VERIFY_WITH_TIMEOUT(m_core->state().awaitingLA, 6000);
    QElapsedTimer clock;
    clock.start();
    send(peer, Frame(LinkAliveText(QDateTime::currentDateTime())));
    QTRY_VERIFY_WITH_TIMEOUT(!m_core->state().awaitingLA, 3000);
    QVERIFY(clock.elapsed() >= 1000); // 1 s for every text, then one round
    QCOMPARE(m_core->inboundRuns(), 1); // the LS run still waits out its 5 s
    QTRY_COMPARE_WITH_TIMEOUT(m_core->inboundRuns(), 0, 7000);
}

void TestInbound::forwardAndRelay()
{
    start();
    m_core->activateLink();
    QVERIFY(m_hms->waitForLinkOf(*m_core));
    QTcpSocket *peer = connectPeer();
    const QByteArray text = Frame("KR|WS127.0.0.1|KC1|RN101|");
    send(peer, text);
    QTRY_COMPARE_WITH_TIMEOUT(m_workstation->received, text, 3000); // unchanged
    // The workstation answers; the HMS gets it trimmed and unframed.
    QCOMPARE(m_workstation->connections, 1);
    const QByteArray answer = Frame("KA|WS127.0.0.1|KC1|ASOK|CTOK|");
    m_workstation->reply(answer);
    QTRY_COMPARE_WITH_TIMEOUT(m_hms->received, TrimControls(answer), 3000);
}

void TestInbound::noWorkstationNoForward_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addRow("no WS") << Frame("KR|KC1|RN101|");
    QTest::addRow("empty WS") << Frame("KR|WS|KC1|RN101|");
}

void TestInbound::noWorkstationNoForward()
{
    QFETCH(QByteArray, text);
    start();
    send(connectPeer(), text);
    QTRY_COMPARE_WITH_TIMEOUT(m_core->inboundRuns(), 1, 1000);
    QTRY_COMPARE_WITH_TIMEOUT(m_core->inboundRuns(), 0, 3000);
    QCOMPARE(m_workstation->connections, 0);
    QVERIFY(m_workstation->received.isEmpty());
    QVERIFY(m_fromServer.isEmpty());
}

void TestInbound::secondWorkstationGetsTheFailureAnswer()
{
    start("ws_alias=OTHER=localhost\n"); // a second host the site knows
    QTcpSocket *first = connectPeer();
    send(first, Frame("KR|WS127.0.0.1|KC1|"));
    QTRY_VERIFY_WITH_TIMEOUT(m_workstation->connections == 1, 3000);
    QTcpSocket *second = connectPeer();
    send(second, Frame("KR|WSOTHER|KC2|"));
    QTRY_VERIFY_WITH_TIMEOUT(m_fromServer.startsWith("\x02KA|WSlocalhost|KC3|ASTI|DA"), 3000);
    QVERIFY(m_core->sentLines().join(QLatin1Char('\n')).contains(QStringLiteral("KA|WSlocalhost|KC3|ASTI|")));
    QVERIFY(m_folder->read(QStringLiteral("Sentinfo.ini")).contains("KA|WSlocalhost|KC3|ASTI|"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_workstation->received.isEmpty(), 3000);
    QVERIFY(!m_workstation->received.contains("KC2")); // only the first went on
}

void TestInbound::linkEndDuringExit()
{
    start();
    m_core->requestExitFromTrayMenu();
    send(connectPeer(), Frame(LinkEndText(QDateTime::currentDateTime())));
    QTRY_VERIFY_WITH_TIMEOUT(m_core->state().linkEndAcknowledged, 2000);
}

void TestInbound::aliasNamesAnotherHost()
{
    start("ws_alias=FRONTDESK=127.0.0.1\n");
    send(connectPeer(), Frame("KR|WSFRONTDESK|KC1|"));
    QTRY_COMPARE_WITH_TIMEOUT(m_workstation->received, Frame("KR|WSFRONTDESK|KC1|"), 3000);
}

void TestInbound::recordsInOneSegment()
{
    start();
    const QByteArray a = Frame("KR|WS127.0.0.1|KC1|RN1|");
    const QByteArray b = Frame("KD|WS127.0.0.1|KC1|RN2|");
    send(connectPeer(), a + b);
    QTRY_COMPARE_WITH_TIMEOUT(m_workstation->received, a + b, 3000);
    QCOMPARE(m_core->maxInboundRuns(), 2); // one run per record
    // The received log holds the read as it came.
    QVERIFY(m_folder->read(QStringLiteral("Receiveinfo.ini")).contains("=" + a + b + "\n"));
}

void TestInbound::peerOutsideTheAllowList()
{
    start("allow=10.9.9.9\n");
    QTcpSocket *stranger = connectPeer();
    send(stranger, Frame("KR|WS127.0.0.1|KC1|"));
    QTRY_COMPARE_WITH_TIMEOUT(stranger->state(), QAbstractSocket::UnconnectedState, 3000);
    QTest::qWait(1200);
    QVERIFY(!QFile::exists(m_folder->filePath(QStringLiteral("Receiveinfo.ini"))));
    QVERIFY(m_workstation->received.isEmpty());
    QCOMPARE(m_core->maxInboundRuns(), 0);
}

// A WS that names a host the site does not know (no registered issue
// computer, no ws_alias host, not the HMS) is refused: nothing connects to
// it, and the peer gets the failure answer.
void TestInbound::unknownWorkstationIsNeverReached()
{
    QTcpServer stranger; // where the relay must never connect
    QVERIFY(stranger.listen(QHostAddress(QStringLiteral("127.0.0.77")), m_workstation->port()));
    start();
    send(connectPeer(), Frame("KR|WS127.0.0.77|KC1|RN998|"));
    QTRY_VERIFY_WITH_TIMEOUT(m_fromServer.startsWith("\x02KA|WS127.0.0.77|KC3|ASTI|DA"), 5000);
    QVERIFY(!stranger.waitForNewConnection(200));
    QVERIFY(m_workstation->received.isEmpty());
}

// The inbound listener takes InboundRelay::MaxPeers peers at once; the next
// is closed at once and nothing of it is read, the others stay.
void TestInbound::peersBeyondTheCapAreRefused()
{
    start();
    QList<QTcpSocket *> taken;
    // One at a time, with the event loop turning (the listener takes each).
    const auto connectOne = [this] {
        auto *peer = new QTcpSocket;
        m_peers << peer;
        connect(peer, &QTcpSocket::readyRead, this, [this, peer] { m_fromServer += peer->readAll(); });
        peer->connectToHost(QHostAddress::LocalHost, m_core->inboundPort());
        return peer;
    };
    for (int i = 0; i < InboundRelay::MaxPeers; ++i) {
        taken << connectOne();
        QTRY_COMPARE_WITH_TIMEOUT(taken.last()->state(), QAbstractSocket::ConnectedState, 5000);
    }
    QTcpSocket *over = connectOne();
    send(over, Frame(LinkStartText(QDateTime::currentDateTime())));
    QTRY_COMPARE_WITH_TIMEOUT(over->state(), QAbstractSocket::UnconnectedState, 5000);
    QVERIFY(!m_fromServer.contains("LD|")); // not answered
    // One that was taken still is, and is served.
    send(taken.first(), Frame(LinkStartText(QDateTime::currentDateTime())));
    QTRY_VERIFY_WITH_TIMEOUT(m_fromServer.contains("\x02LA|"), 10000); // the whole LS answer
    QVERIFY(m_fromServer.startsWith("\x02LD|DA"));
    for (QTcpSocket *peer : std::as_const(taken))
        QCOMPARE(peer->state(), QAbstractSocket::ConnectedState);
}

QTEST_GUILESS_MAIN(TestInbound)
#include "tst_inbound.moc"
