#include "server/core/servercore.h"
#include "common/failure.h"
#include "tests/support/awaited.h"
#include "tests/support/serverfixture.h"
#include "server/core/thesystem.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>

using namespace Link;

namespace {
QByteArray ls() { return Frame(LinkStartText(QDateTime::currentDateTime())); }
QByteArray la() { return Frame(LinkAliveText(QDateTime::currentDateTime())); }
QByteArray le() { return Frame(LinkEndText(QDateTime::currentDateTime())); }
const QByteArray Ack(1, ACK);
} // namespace

class TestHmsLink : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void lsIsAnswered();
    void settingsLoadEndsTheWaitForLa();
    void shortTextsAreNotAcknowledged();
    void noAcknowledgementDuringTheLsAnswer();
    void loneAckOnlyShows();
    void leBeforeExitStartsReconnecting();
    void droppedLinkIsRetriedUntilLsOrLa();
    void connectedLinkIsNeverRetargeted();
    void exitWaitsForTheHmsLinkEnd();
    void exitWithoutLinkEndWaitsItsFullTime();
    void exitWithTheLinkDownEndsAtOnce();
    void twoLinkStartsGetTwoWholeAnswers();
    void twoRecordsInOneSegment();
    void recordInTwoSegments();
    void hiddenControlCommands();
    void hiddenLinkStartCommands();
    void manualLinkEndIsLogged();
    void statusMemoFollowsTheCheckBox();

private:
    std::unique_ptr<WorkFolder> m_folder;
    std::unique_ptr<FakeHms> m_hms;
    std::unique_ptr<ServerCore> m_core;
    QStringList m_memo; // the lines the core hands to the status memo
    QStringList memoLines() const { return m_memo; }
};

void TestHmsLink::init()
{
    m_folder = std::make_unique<WorkFolder>();
    m_hms = std::make_unique<FakeHms>();
    m_folder->writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(m_hms->port()) + "\n");
    m_core = std::make_unique<ServerCore>();
    m_core->loadSettings();
    m_memo.clear();
    connect(m_core.get(), &ServerCore::receivedLines, this, [this](const QStringList &lines) { m_memo += lines; });
    m_core->openLogs();
    m_core->activateLink();
    QVERIFY(m_hms->waitForLinkOf(*m_core));
}

void TestHmsLink::cleanup()
{
    m_core.reset();
    m_hms.reset();
    m_folder.reset();
}

void TestHmsLink::lsIsAnswered()
{
    m_core->startReconnecting();
    QElapsedTimer clock;
    clock.start();
    m_hms->send(ls());
    QTRY_COMPARE_WITH_TIMEOUT(m_hms->units().size(), 6, 3000);
    const qint64 took = clock.elapsed();
    const QByteArrayList units = m_hms->units();
    QCOMPARE(units.at(0), Ack);
    QCOMPARE(units.at(1).left(4), QByteArray("\x02LD|"));
    QVERIFY(units.at(1).endsWith("|V#1.00|IFDL|\x03" + QByteArray(1, Checksum(units.at(1).mid(1, units.at(1).size() - 3)))));
    QCOMPARE(units.at(2), Frame("LR|RIKR|FLRNG#K#KCKTWSGAGDDTDATI|"));
    QCOMPARE(units.at(3), Frame("LR|RIKD|FLKCRNWSG#|"));
    QCOMPARE(units.at(4), Frame("LR|RIKA|FLASKCWSCTG#|"));
    QCOMPARE(units.at(5).left(4), QByteArray("\x02LA|"));
    for (const QByteArray &unit : units.mid(1))
        QCOMPARE(unit.back(), Checksum(unit.mid(1, unit.size() - 3)));
    QVERIFY2(took >= 800, "four 200 ms pauses between the five records");
    QVERIFY(!m_core->isReconnecting());
    QVERIFY(m_core->state().awaitingLA);
    QVERIFY(!m_core->state().answeringLS);
    // The HMS's LA ends the wait for it.
    m_hms->send(la());
    QTRY_VERIFY_WITH_TIMEOUT(!m_core->state().awaitingLA, 2000);
}

// Loading the settings (start-up, OK, SIGHUP) ends the wait for the HMS's LA.
void TestHmsLink::settingsLoadEndsTheWaitForLa()
{
    m_hms->send(ls());
    QTRY_VERIFY_WITH_TIMEOUT(m_hms->received.contains("\x02LA|"), 3000);
    QTRY_VERIFY_WITH_TIMEOUT(m_core->state().awaitingLA, 2000);
    m_core->loadSettings();
    QVERIFY(!m_core->state().awaitingLA);
}

void TestHmsLink::shortTextsAreNotAcknowledged()
{
    m_hms->send(Frame("LS|")); // received text "LS|" ETX checksum: 5 bytes
    QTRY_COMPARE_WITH_TIMEOUT(m_hms->units().size(), 5, 3000);
    QCOMPARE(m_hms->units().first().left(4), QByteArray("\x02LD|"));
    m_hms->received.clear();
    m_hms->send(Frame("XY|A|")); // 7 bytes after trimming: acknowledged
    QTRY_COMPARE_WITH_TIMEOUT(m_hms->received, Ack, 2000);
}

void TestHmsLink::noAcknowledgementDuringTheLsAnswer()
{
    m_hms->send(ls());
    QTRY_VERIFY_WITH_TIMEOUT(m_core->state().answeringLS, 2000);
    m_hms->send(Frame("XY|some long text|"));
    QTRY_COMPARE_WITH_TIMEOUT(memoLines().size(), 2, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(m_hms->units().size(), 6, 3000);
    QTest::qWait(100);
    QCOMPARE(m_hms->units().count(Ack), 1); // only the LS's own
}

void TestHmsLink::loneAckOnlyShows()
{
    m_hms->send(Ack);
    QTRY_COMPARE_WITH_TIMEOUT(memoLines().size(), 1, 2000);
    QVERIFY(memoLines().first().endsWith(QStringLiteral(":ACK")));
    QTest::qWait(200);
    QVERIFY(m_hms->received.isEmpty());
    QVERIFY(m_core->statusPanelText(1).isEmpty());
    QVERIFY(!m_core->isReconnecting());
}

void TestHmsLink::leBeforeExitStartsReconnecting()
{
    m_hms->send(le());
    QTRY_VERIFY_WITH_TIMEOUT(m_core->isReconnecting(), 2000);
    QVERIFY(!m_core->state().linkEndAcknowledged);
    QVERIFY(m_core->isHmsLinkUp());
    QCOMPARE(m_hms->received, Ack);
}

void TestHmsLink::droppedLinkIsRetriedUntilLsOrLa()
{
    m_hms->link()->close();
    QTRY_VERIFY_WITH_TIMEOUT(m_core->isReconnecting(), 2000);
    QElapsedTimer clock;
    clock.start();
    QTRY_COMPARE_WITH_TIMEOUT(m_hms->connections, 2, 9000);
    QVERIFY(clock.elapsed() > 4000); // by the reconnect timer, not at once
    QVERIFY(m_hms->waitForLinkOf(*m_core));
    // A successful connection does not stop the timer; the HMS's LA does.
    QVERIFY(m_core->isReconnecting());
    m_hms->send(la());
    QTRY_VERIFY_WITH_TIMEOUT(!m_core->isReconnecting(), 2000);
}

void TestHmsLink::connectedLinkIsNeverRetargeted()
{
    // The LS after a change of the HMS host: a connected link keeps its
    // peer, and no LS goes out towards another host or port.
    Awaited(m_core->sendLinkStartAfter(QStringLiteral("127.0.0.2"), m_hms->port()), "the LS after a change to 127.0.0.2");
    Awaited(m_core->sendLinkStartAfter(QStringLiteral("127.0.0.1"), 1), "the LS after a change to port 1");
    QVERIFY(!m_hms->received.contains("LS|"));
    Awaited(m_core->sendLinkStartAfter(QStringLiteral("127.0.0.1"), m_hms->port()), "the LS after a change to the same target"); // same target
    QTRY_VERIFY_WITH_TIMEOUT(m_hms->received.contains("\x02LS|"), 3000);
    QVERIFY(m_core->isHmsLinkUp());
    QCOMPARE(m_hms->connections, 1);
}

void TestHmsLink::exitWaitsForTheHmsLinkEnd()
{
    // Exit: the reconnect timer stops, the LE goes out, and the HMS's LE
    // ends the wait.
    m_core->startReconnecting();
    connect(m_hms->link(), &QTcpSocket::readyRead, this, [this] {
        if (m_hms->received.contains("\x02LE|"))
            m_hms->send(le());
    });
    QSignalSpy closed(m_core.get(), &ServerCore::closed);
    m_core->requestExit();
    QVERIFY(m_core->state().exitRequested);
    QVERIFY(!m_core->isReconnecting());
    m_core->close();
    QVERIFY(closed.wait(10000));
    QVERIFY(m_core->isClosed());
    QVERIFY(m_core->state().linkEndAcknowledged);
    QVERIFY(m_hms->received.contains("\x02LE|"));
}

void TestHmsLink::exitWithoutLinkEndWaitsItsFullTime()
{
    // Closed without Exit: even the HMS's LE does not end the wait, and it
    // starts the reconnect timer.
    connect(m_hms->link(), &QTcpSocket::readyRead, this, [this] {
        if (m_hms->received.contains("\x02LE|") && !m_hms->received.contains("sent"))
            m_hms->send(le()), m_hms->received += "sent";
    });
    QElapsedTimer clock;
    clock.start();
    m_core->close();
    QTest::qWait(3000);
    QVERIFY(!m_core->isClosed());
    QVERIFY(m_core->isReconnecting());
    QTRY_VERIFY_WITH_TIMEOUT(m_core->isClosed(), 15000);
    QVERIFY(clock.elapsed() >= 4900);
}

// The HMS is gone when the operator chooses Exit: no reconnect, no link end
// on a link that is down, and no wait for an answer that cannot come.
void TestHmsLink::exitWithTheLinkDownEndsAtOnce()
{
    m_hms->link()->close();
    QTRY_VERIFY_WITH_TIMEOUT(m_core->isReconnecting(), 5000); // reconnecting
    QSignalSpy closed(m_core.get(), &ServerCore::closed);
    m_core->requestExit();
    m_core->close();
    QCOMPARE(closed.size(), 1); // done before the event loop ran again
    QVERIFY(m_core->isClosed());
    QVERIFY(!m_core->isReconnecting());
    QVERIFY(!m_core->state().linkEndAcknowledged);
    QTest::qWait(200);
    QCOMPARE(m_hms->connections, 1); // never linked again
    QVERIFY(!m_hms->received.contains("\x02LE|"));
}

// Each LS answer reaches the HMS whole: the second LS's answer follows the
// first one's, never mixed into it.
void TestHmsLink::twoLinkStartsGetTwoWholeAnswers()
{
    const QByteArray ls = Frame(LinkStartText(QDateTime::currentDateTime()));
    m_hms->send(ls);
    QTRY_VERIFY_WITH_TIMEOUT(m_hms->received.contains("\x02LD|"), 5000);
    m_hms->send(ls);
    QTRY_COMPARE_WITH_TIMEOUT(m_hms->received.count("\x02LA|"), 2, 10000);
    QByteArray types;
    for (const QByteArray &unit : m_hms->units()) {
        if (unit.startsWith('\x02'))
            types += unit.mid(1, 2) + ' ';
    }
    QCOMPARE(types, QByteArray("LD LR LR LR LA LD LR LR LR LA "));
    QVERIFY(!m_core->state().answeringLS);
}

void TestHmsLink::twoRecordsInOneSegment()
{
    m_hms->send(le() + la()); // one write, one segment on loopback
    QTRY_COMPARE_WITH_TIMEOUT(memoLines().size(), 2, 2000);
    QVERIFY(memoLines().at(0).contains(QStringLiteral(":LE|")));
    QVERIFY(memoLines().at(1).contains(QStringLiteral(":LA|")));
    QTRY_COMPARE_WITH_TIMEOUT(m_hms->received, Ack + Ack, 2000);
    QVERIFY(!m_core->isReconnecting()); // LE started it, LA stopped it
}

void TestHmsLink::recordInTwoSegments()
{
    const QByteArray record = ls();
    m_hms->send(record.left(7));
    QTest::qWait(150);
    QVERIFY(memoLines().isEmpty());
    m_hms->send(record.mid(7));
    QTRY_COMPARE_WITH_TIMEOUT(m_hms->units().size(), 6, 3000);
    QCOMPARE(memoLines().size(), 1);
    QCOMPARE(m_hms->units().count(Ack), 1);
}

void TestHmsLink::hiddenControlCommands()
{
    m_core->sendEnq();
    m_core->sendAck();
    m_core->sendNak();
    QTRY_COMPARE_WITH_TIMEOUT(m_hms->received, QByteArray("\x05\x06\x15"), 2000);
}

void TestHmsLink::hiddenLinkStartCommands()
{
    m_core->reactivateLink();
    QVERIFY(m_core->sentLines().last().endsWith(QStringLiteral(":重新连接服务器!")));
    m_core->restartLinkSession();
    QTRY_VERIFY_WITH_TIMEOUT(m_hms->received.startsWith("\x02LS|DA"), 3000);
    QCOMPARE(m_core->sentLines().filter(QStringLiteral("重新连接服务器!")).size(), 2);
}

void TestHmsLink::manualLinkEndIsLogged()
{
    m_core->requestExitFromTrayMenu(); // the HMS's LE acknowledges a link end while Exit is under way
    m_core->sendManualLinkEnd();
    QTRY_VERIFY_WITH_TIMEOUT(m_hms->received.startsWith("\x02LE|DA"), 2000);
    const QByteArray log = m_folder->read(QStringLiteral("Sentinfo.ini"));
    QVERIFY(log.startsWith("[sys]\n"));
    QVERIFY(log.contains("=" + m_hms->received.left(m_hms->received.size())));
    QVERIFY(m_core->sentLines().last().endsWith(QStringLiteral(":LE")));
    // Nothing the HMS link receives reaches the received log.
    m_hms->send(le());
    QTRY_VERIFY_WITH_TIMEOUT(m_core->state().linkEndAcknowledged, 2000);
    QVERIFY(!QFile::exists(m_folder->filePath(QStringLiteral("Receiveinfo.ini"))));
}

void TestHmsLink::statusMemoFollowsTheCheckBox()
{
    m_hms->send(QByteArray(1, ENQ));
    QTRY_COMPARE_WITH_TIMEOUT(memoLines().size(), 1, 2000);
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{14}:$")).match(memoLines().first()).hasMatch());
    m_core->setShowReceivedTexts(false);
    m_hms->send(Frame("XY|unseen|"));
    QTRY_COMPARE_WITH_TIMEOUT(m_hms->received, Ack, 2000); // still handled
    m_core->setShowReceivedTexts(true);
    m_hms->send(Frame("XY|seen \xe4|"));
    QTRY_COMPARE_WITH_TIMEOUT(memoLines().size(), 2, 2000);
    QVERIFY(memoLines().at(1).contains(QStringLiteral(":XY|seen ")));
}

QTEST_GUILESS_MAIN(TestHmsLink)
#include "tst_hmslink.moc"
