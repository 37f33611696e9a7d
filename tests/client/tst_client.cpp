// The issue client with the real encoder simulator, a real SQLite file and
// real loopback connections.
#include "client/Unit1.h"
#include "client/core/cardloop.h"
#include "client/core/encoderport.h"
#include "client/core/issueclient.h"
#include "client/core/keymessagelistener.h"
#include "client/encoderlibrary.h"
#include "common/widgets/bringtofront.h"
#include "common/singleinstance.h"
#include "crelox/encoder.h"
#include "common/peerguard.h"
#include "common/profilefile.h"
#include "tests/support/awaited.h"
#include "tests/support/reservedport.h"
#include "tests/support/scriptedboxes.h"
#include "tests/support/serverfixture.h"
#include "tests/support/sqlfixture.h"

#include <QHostInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTcpServer>
#include <QSignalSpy>
#include <QScopeGuard>
#include <QTimer>

using namespace Link;

namespace {
// How the interface server hands a key message on: ETX and checksum at the end.
QByteArray handedOn(const QByteArray &recordText) { return Frame(recordText).mid(1); }

// The encoder simulator, failing on demand.
class FailingEncoder final : public EncoderPort
{
public:
    enum class Fault {
        None,
        WritesNothing,    // IssueCard and CancelCard report done and leave the card as it was
        CardTakenAway,    // the card is taken off between the read and the write
    };
    explicit FailingEncoder(Fault fault) : m_fault(fault) {}
    void open() override { m_library->open(); }
    void close() override { m_library->close(); }
    Read read() override { return m_library->read(); }
    QByteArray issue(const QByteArray &room, const QByteArray &begin, const QByteArray &end) override
    {
        if (m_fault == Fault::WritesNothing)
            return QByteArray::fromStdString(Encoder::ReadCardFile().value_or(Encoder::Card{}).number);
        if (m_fault == Fault::CardTakenAway)
            Encoder::RemoveCardFile();
        return m_library->issue(room, begin, end);
    }
    void cancel() override
    {
        if (m_fault == Fault::CardTakenAway)
            Encoder::RemoveCardFile();
        if (m_fault == Fault::None)
            m_library->cancel();
    }
    void beep() override { m_library->beep(); }

private:
    Fault m_fault;
    std::unique_ptr<EncoderPort> m_library = EncoderLibraryPort();
};

} // namespace

class TestClient : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void intakeStoresOneRowPerMessage();
    void identifiedTextIsStoredOnceAndConfirmed();
    void listenerLimitsItsPeers();
    void peersOutsideTheAllowListAreRefused();
    void statusZeroAndSevenAreCards_data();
    void statusZeroAndSevenAreCards();
    void newCardTakesTheOldestMessage();
    void keyDeleteCancelsTheCard();
    void messageArrivingLaterWaitsForANewCard();
    void unperformableMessageIsSkipped();
    void finishStepAfterACloseRequest();
    void setPortTwiceKeepsOneListener();
    void clearKeepsHistoryAndSeenCard();
    void readCardReportsTheStatus();
    void databaseFailureAtStart();
    void textsWithoutEtxStayApart();
    void secondStartLeavesTheTrayWindowHidden();
    void junkBacklogNeverHoldsTheIntake();
    void roomWithANulCostsNoCard();
    void historyKeepsItsLastLines();
    void cardNotDoneKeepsItsMessage_data();
    void cardNotDoneKeepsItsMessage();
    void windowShowsTheMessagesWaiting();

private:
    void start(const QByteArray &extraSettings = {});
    // One tick of the card loop, to its end.
    void tick() { Awaited(m_form->Timer1Timer(), "m_form->Timer1Timer()"); }
    QTcpSocket *sendFromServer(const QByteArray &bytes);
    QStringList history() const;
    int rows() const;

    std::unique_ptr<WorkFolder> m_folder;
    std::unique_ptr<ReservedPort> m_port; // the client's sport
    std::unique_ptr<ScriptedBoxes> m_boxes;
    std::unique_ptr<TForm1> m_form;
    QList<QTcpSocket *> m_senders;
};

void TestClient::init()
{
    m_folder = std::make_unique<WorkFolder>();
    m_port = std::make_unique<ReservedPort>();
    m_boxes = std::make_unique<ScriptedBoxes>(QMessageBox::Ok);
    qputenv("CRELOX_DIR", QFile::encodeName(m_folder->filePath(QStringLiteral("encoder"))));
    QVERIFY(SqlFixture::CreateSqlite(m_folder->filePath(QStringLiteral("client.db"))));
}

void TestClient::cleanup()
{
    qDeleteAll(m_senders);
    m_senders.clear();
    m_form.reset();
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
    m_boxes.reset();
    m_port.reset();
    m_folder.reset();
}

void TestClient::start(const QByteArray &extraSettings)
{
    m_folder->writeSettings("sport=" + QByteArray::number(m_port->port()) +
                            "\ndriver=QSQLITE\nInitial Catalog=client.db\n" + extraSettings);
    m_form = std::make_unique<TForm1>();
    m_form->FormCreate(); // the loop is not started: the tests run its ticks
}

QTcpSocket *TestClient::sendFromServer(const QByteArray &bytes)
{
    auto *socket = new QTcpSocket;
    m_senders << socket;
    socket->connectToHost(QHostAddress::LocalHost, m_form->core->listener()->port());
    if (socket->waitForConnected(2000)) {
        socket->write(bytes);
        socket->flush();
    }
    return socket;
}

QStringList TestClient::history() const
{
    QStringList lines;
    m_form->FlushHistory(); // what waits to be drawn
    for (int i = 0; i < m_form->HistoryListBox->count(); ++i)
        lines << m_form->HistoryListBox->item(i)->text();
    return lines;
}

int TestClient::rows() const
{
    QSqlDatabase db = QSqlDatabase::database(QStringLiteral("check"), false);
    if (!db.isValid()) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
        db.setDatabaseName(m_folder->filePath(QStringLiteral("client.db")));
        db.open();
    }
    QSqlQuery q(db);
    q.exec(QStringLiteral("select count(*) from servermessage"));
    q.next();
    return q.value(0).toInt();
}

void TestClient::intakeStoresOneRowPerMessage()
{
    start();
    QVERIFY(m_form->core->listener()->isListening()); // open from the start
    QCOMPARE(m_form->Edit2->text().toInt(), int(m_form->core->listener()->port()));
    const QByteArray first = handedOn("KR|WS1|KC1|RN101|");
    const QByteArray second = handedOn("KD|KC1|RN102|");
    QTcpSocket *server = sendFromServer(first + second); // two in one read
    QTRY_COMPARE_WITH_TIMEOUT(rows(), 2, 3000);
    const QByteArray third = handedOn("KR|WS1|KC1|RN103|GNM\xfcller|");
    server->write(third.left(8));
    server->flush();
    server->write(third.mid(8)); // one message in two writes that follow closely
    server->flush();
    QTRY_COMPARE_WITH_TIMEOUT(rows(), 3, 3000);
    // Each line follows its row's commit, handed back from the database's thread.
    QTRY_COMPARE_WITH_TIMEOUT(history().size(), 3, 3000);
    QCOMPARE(history().mid(0, 2), (QStringList{QString::fromLatin1(first), QString::fromLatin1(second)}));

    QSqlQuery q(QSqlDatabase::database(QStringLiteral("check")));
    q.exec(QStringLiteral("select message, computer from servermessage order by id"));
    QVERIFY(q.next() && q.next() && q.next());
    QCOMPARE(q.value(0).toByteArray(), third); // stored byte for byte
    QCOMPARE(q.value(1).toString(), QHostInfo::localHostName());
    QCOMPARE(m_form->HistoryListBox->currentRow(), 2);
}

// A text that carries its identity (row id, SOH, text) is stored without
// it and confirmed on its connection once committed; sent again (its
// confirmation lost, or over a new connection) it is confirmed again and not
// stored twice. The same row id with another text is another text.
void TestClient::identifiedTextIsStoredOnceAndConfirmed()
{
    start();
    const QByteArray text = handedOn("KR|WS1|KC1|G#1|RN101|");
    QTcpSocket *server = sendFromServer("41\x01" + text + "42\x01" + handedOn("KD|WS1|KC1|G#2|RN101|"));
    QByteArray confirmed;
    QTRY_VERIFY_WITH_TIMEOUT((confirmed += server->readAll()) == "\x06" "41\x03\x06" "42\x03", 3000);
    QCOMPARE(rows(), 2);
    {
        QSqlQuery q(QSqlDatabase::database(QStringLiteral("check")));
        q.exec(QStringLiteral("select message from servermessage order by id"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toByteArray(), Link::TrimControls(text)); // without its identity
    }

    // Again, on a new connection, together with a new one.
    QTcpSocket *again = sendFromServer("41\x01" + text + "41\x01" + handedOn("KR|WS1|KC1|G#3|RN102|"));
    confirmed.clear();
    QTRY_VERIFY_WITH_TIMEOUT((confirmed += again->readAll()) == "\x06" "41\x03\x06" "41\x03", 3000);
    QCOMPARE(rows(), 3);
    QTRY_COMPARE_WITH_TIMEOUT(history().size(), 3, 3000); // one line per text stored

    // A bare text is stored as it comes and confirmed to nobody.
    QTcpSocket *bare = sendFromServer(text);
    QTRY_COMPARE_WITH_TIMEOUT(rows(), 4, 3000);
    QVERIFY(!bare->waitForReadyRead(200));
}

namespace {
QStringList g_intakeWarnings;
QtMessageHandler g_previous = nullptr;
void keepIntakeWarnings(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtWarningMsg && context.category && QByteArray(context.category) == "ifclient.intake")
        g_intakeWarnings << text;
    g_previous(type, context, text);
}
} // namespace

// The listener takes so many peers at once; one more is refused, and the
// refusals of one address are said once a minute; a peer that sends
// nothing is closed after the idle time, one that sent whole texts stays.
void TestClient::listenerLimitsItsPeers()
{
    start();
    PeerGuard *guard = m_form->core->listener()->guard();
    guard->setLimits(2, 60000);
    g_intakeWarnings.clear();
    g_previous = qInstallMessageHandler(keepIntakeWarnings);
    const auto restore = qScopeGuard([] { qInstallMessageHandler(g_previous); });

    // Two at once; three more are refused, said once.
    QTcpSocket *first = sendFromServer(handedOn("KR|WS1|KC1|G#1|RN101|"));
    QTRY_COMPARE_WITH_TIMEOUT(rows(), 1, 3000);
    QTcpSocket *second = sendFromServer({});
    QTRY_COMPARE_WITH_TIMEOUT(guard->peers(), 2, 3000);
    QList<QTcpSocket *> over;
    for (int i = 0; i < 3; ++i)
        over << sendFromServer(handedOn("KR|WS1|KC1|G#9|RN109|"));
    for (QTcpSocket *s : std::as_const(over))
        QTRY_COMPARE_WITH_TIMEOUT(s->state(), QAbstractSocket::UnconnectedState, 3000);
    QCOMPARE(g_intakeWarnings.filter(QStringLiteral("Refused key messages from 127.0.0.1: 2 peers are connected")).size(),
             1);
    QCOMPARE(rows(), 1); // nothing of the refused ones was stored
    first->abort();
    second->abort();
    QTRY_COMPARE_WITH_TIMEOUT(guard->peers(), 0, 3000);

    // A short idle time: a peer that sent a whole text stays, one that
    // sent nothing is closed (the first is checked before the second).
    guard->setLimits(2, 300);
    QTcpSocket *talker = sendFromServer(handedOn("KR|WS1|KC1|G#2|RN102|"));
    QTRY_COMPARE_WITH_TIMEOUT(rows(), 2, 3000);
    QTcpSocket *silent = sendFromServer({});
    QTRY_COMPARE_WITH_TIMEOUT(silent->state(), QAbstractSocket::UnconnectedState, 5000);
    QCOMPARE(talker->state(), QAbstractSocket::ConnectedState);
    // Its refusal falls into the same minute as those above: not said again.
    QCOMPARE(g_intakeWarnings.filter(QStringLiteral("Refused key messages from 127.0.0.1")).size(), 1);
}

void TestClient::peersOutsideTheAllowListAreRefused()
{
    start("allow=10.9.9.9\n"); // the only sender that may connect
    QTcpSocket *stranger = sendFromServer(handedOn("KR|WS1|KC1|RN101|"));
    QTRY_COMPARE_WITH_TIMEOUT(stranger->state(), QAbstractSocket::UnconnectedState, 3000);
    QTest::qWait(100);
    QCOMPARE(rows(), 0);
    QVERIFY(history().isEmpty());
    QVERIFY(!m_form->core->listener()->allows(QHostAddress::LocalHost));
    QVERIFY(m_form->core->listener()->allows(QHostAddress(QStringLiteral("10.9.9.9"))));
    QVERIFY(m_form->core->listener()->allows(QHostAddress(QStringLiteral("::ffff:10.9.9.9"))));
}

void TestClient::statusZeroAndSevenAreCards_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("card");
    QTest::addRow("0 card with data") << 0 << true;
    QTest::addRow("7 new card") << 7 << true;
    QTest::addRow("1 no card") << 1 << false;
    QTest::addRow("2 error card") << 2 << false;
    QTest::addRow("9 no guest card") << 9 << false;
}

void TestClient::statusZeroAndSevenAreCards()
{
    QFETCH(int, status);
    QFETCH(bool, card);
    start();
    Encoder::WriteCardFile({"101", "a", "b", "555"});
    Encoder::SetForcedStatus(status);
    m_form->core->cardLoop()->setLastCardNumber("old");
    tick();
    if (card) {
        QCOMPARE(m_form->Edit1->text(), QStringLiteral("101"));
        QCOMPARE(m_form->Edit3->text(), QStringLiteral("555"));
        QCOMPARE(m_form->core->cardLoop()->lastCardNumber(), QByteArray("555"));
    } else {
        QCOMPARE(m_form->statusPanelText(1), QStringLiteral("Put The Card!"));
        QVERIFY(m_form->Edit1->text().isEmpty() && m_form->Edit3->text().isEmpty());
        QVERIFY(m_form->core->cardLoop()->lastCardNumber().isEmpty());
    }
    QVERIFY(m_form->core->cardLoop()->isRunning());
}

void TestClient::newCardTakesTheOldestMessage()
{
    start();
    sendFromServer(handedOn("KR|WS1|KC1|RN101|GA261213|TI1400|GD261214|DT12:00|"));
    QTRY_COMPARE_WITH_TIMEOUT(rows(), 1, 3000);
    sendFromServer(handedOn("KR|WS1|KC1|RN202|GA261213|GD261215|"));
    QTRY_COMPARE_WITH_TIMEOUT(rows(), 2, 3000);

    Encoder::WriteCardFile({"", "", "", "1001"}); // a blank card
    tick();
    auto card = Encoder::ReadCardFile();
    QCOMPARE(card->room, std::string("101"));
    QCOMPARE(card->checkIn, std::string("2612131400"));
    QCOMPARE(card->checkOut, std::string("2612141200"));
    QCOMPARE(rows(), 1);
    // The same card again: nothing more happens to it.
    tick();
    QCOMPARE(rows(), 1);
    QCOMPARE(Encoder::ReadCardFile()->room, std::string("101"));
    // Off and a new card on: the second message.
    Encoder::RemoveCardFile();
    tick();
    Encoder::WriteCardFile({"", "", "", "1002"});
    tick();
    QCOMPARE(Encoder::ReadCardFile()->room, std::string("202"));
    QCOMPARE(Encoder::ReadCardFile()->checkOut, std::string("261215130000"));
    QCOMPARE(rows(), 0);
}

void TestClient::keyDeleteCancelsTheCard()
{
    start();
    sendFromServer(handedOn("kd|KC1|RN101|"));
    QTRY_COMPARE_WITH_TIMEOUT(rows(), 1, 3000);
    Encoder::WriteCardFile({"101", "2612131400", "2612141200", "77"});
    tick();
    QCOMPARE(Encoder::ReadCardFile()->room, std::string());
    QCOMPARE(rows(), 0);
    const std::string journal = Encoder::JournalText();
    QVERIFY(journal.find("CancelCard card=77") < journal.rfind("beep"));
}

void TestClient::messageArrivingLaterWaitsForANewCard()
{
    start();
    Encoder::WriteCardFile({"", "", "", "3001"});
    tick(); // no message waits: the card counts as seen
    sendFromServer(handedOn("KR|WS1|KC1|RN101|"));
    QTRY_COMPARE_WITH_TIMEOUT(rows(), 1, 3000);
    tick();
    QCOMPARE(rows(), 1);
    Encoder::WriteCardFile({"", "", "", "3002"});
    tick();
    QCOMPARE(rows(), 0);
}

void TestClient::unperformableMessageIsSkipped()
{
    // Junk rows are deleted and cost no card: the card laid on goes to the
    // first message that can be performed.
    start();
    sendFromServer(handedOn("XX|KC1|") + handedOn("LS|") + handedOn("junk") + handedOn("KR|WS1|KC1|RN101|"));
    QTRY_COMPARE_WITH_TIMEOUT(rows(), 4, 3000);
    Encoder::WriteCardFile({"", "", "", "4001"});
    tick();
    QCOMPARE(rows(), 0);
    QCOMPARE(history().filter(QStringLiteral("Skipped the message above: ")).size(), 3);
    QCOMPARE(Encoder::ReadCardFile()->room, std::string("101"));
}

void TestClient::finishStepAfterACloseRequest()
{
    start();
    m_form->show();
    m_form->close(); // not Exit: hides to the tray, and the process goes on
    QVERIFY(!m_form->isVisible());
    QVERIFY(m_form->CloseRequested);
    m_form->show(); // shown again from the tray: the loop starts
    QVERIFY(m_form->core->cardLoop()->isRunning());
    tick(); // no card: the finish step closes again
    QVERIFY(!m_form->core->cardLoop()->isRunning());
    QVERIFY(!m_form->isVisible());
    QVERIFY(!m_form->ExitPressed);
}

void TestClient::setPortTwiceKeepsOneListener()
{
    start();
    const quint16 port = m_form->core->listener()->port();
    m_form->Button1Click();
    m_form->Button1Click();
    QVERIFY(m_form->core->listener()->isListening());
    QCOMPARE(m_form->core->listener()->port(), port);
    QVERIFY(m_boxes->texts.isEmpty());
    QCOMPARE(ProfileFile(QStringLiteral("sys.ini")).readInteger("sys", "sport", 0), port);
    // A port that is taken: "Socket Error!".
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::Any, 0));
    m_form->Edit2->setText(QString::number(taken.serverPort()));
    m_form->Button1Click();
    QCOMPARE(m_boxes->texts, QStringList{QStringLiteral("Socket Error!")});
}

void TestClient::clearKeepsHistoryAndSeenCard()
{
    start();
    Encoder::WriteCardFile({"", "", "", "5001"});
    sendFromServer(handedOn("KR|WS1|KC1|RN101|"));
    QTRY_COMPARE_WITH_TIMEOUT(rows(), 1, 3000);
    tick(); // the card is dealt with
    sendFromServer(handedOn("KR|WS1|KC1|RN102|"));
    sendFromServer(handedOn("KR|WS1|KC1|RN103|"));
    QTRY_COMPARE_WITH_TIMEOUT(rows(), 2, 3000);
    // Two texts stored and one performed: four lines, each after its commit.
    QTRY_COMPARE_WITH_TIMEOUT(history().size(), 4, 3000);
    const int lines = history().size();
    Awaited(m_form->Button3Click(), "m_form->Button3Click()");
    QCOMPARE(rows(), 0);
    QCOMPARE(history().size(), lines);
    sendFromServer(handedOn("KR|WS1|KC1|RN104|"));
    QTRY_COMPARE_WITH_TIMEOUT(rows(), 1, 3000);
    tick(); // the same card: not acted on again
    QCOMPARE(rows(), 1);
    QCOMPARE(Encoder::ReadCardFile()->room, std::string("101"));
}

void TestClient::readCardReportsTheStatus()
{
    start();
    m_form->BRead->click();
    Encoder::WriteCardFile({"101", "a", "b", "6001"});
    m_form->BRead->click();
    Encoder::SetForcedStatus(15);
    m_form->BRead->click();
    QCOMPARE(m_boxes->texts, (QStringList{QStringLiteral("No Card!"), QStringLiteral("Get Card Data Success!"),
                                          QStringLiteral("DataBase Connect Error!")}));
    QCOMPARE(m_form->Edit1->text(), QString());
    QVERIFY(m_form->core->cardLoop()->isRunning());
    QVERIFY(Encoder::JournalText().find("beep") != std::string::npos);
}

void TestClient::databaseFailureAtStart()
{
    m_folder->writeSettings("sport=" + QByteArray::number(m_port->port()) +
                            "\ndriver=QSQLITE\nInitial Catalog=missing.db\n");
    m_form = std::make_unique<TForm1>();
    m_form->FormCreate();
    // The cause goes with the message.
    QTRY_COMPARE_WITH_TIMEOUT(m_boxes->texts.size(), 1, 5000);
    QVERIFY2(m_boxes->texts.first().startsWith(QStringLiteral("Client Database Connect Error!\n")) &&
                 m_boxes->texts.first().contains(QStringLiteral("unable to open database file")),
             qPrintable(m_boxes->texts.first()));
    QVERIFY(m_form->core->listener()->isListening());
    QVERIFY(Encoder::JournalText().find("OpenPort") != std::string::npos);
    // A card with a waiting message cannot be served: "System Error".
    Encoder::WriteCardFile({"", "", "", "7001"});
    tick();
    QCOMPARE(m_form->statusPanelText(1), QStringLiteral("System Error"));
}

void TestClient::textsWithoutEtxStayApart()
{
    // A server that hands on the trimmed text sends some texts without ETX
    // and check byte (their check byte was a blank). Such a text ends where
    // its sender pauses or closes, and never merges with the next one.
    start();
    QTcpSocket *server = sendFromServer("KR|WS1|KC1|G#100|RN101|");
    QTest::qWait(150);
    server->write(handedOn("KD|WS1|KC1|G#101|RN102|"));
    server->flush();
    QTcpSocket *closing = sendFromServer("KR|WS1|KC1|G#102|RN103|");
    closing->disconnectFromHost(); // closes at once
    QTRY_COMPARE_WITH_TIMEOUT(rows(), 3, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(history().size(), 3, 3000);
    QVERIFY(history().contains(QStringLiteral("KR|WS1|KC1|G#100|RN101|")));
    QVERIFY(history().contains(QString::fromLatin1(TrimControls(handedOn("KD|WS1|KC1|G#101|RN102|")))));
    QVERIFY(history().contains(QStringLiteral("KR|WS1|KC1|G#102|RN103|")));
}

void TestClient::secondStartLeavesTheTrayWindowHidden()
{
    // Showing a window hidden in the tray would restart its loop, which then
    // performs a waiting key message on the card lying on the encoder.
    start();
    const QString name = QStringLiteral("tst-client-second-start");
    SingleInstance running(name);
    QVERIFY(running.acquire());
    BringToFrontOnSecondStart(running, m_form.get(), HiddenWindow::Stays);
    QSignalSpy asked(&running, &SingleInstance::raiseRequested);

    m_form->show();
    m_form->close(); // to the tray
    m_form->core->cardLoop()->stop(); // the loop's finish step after a close request
    QVERIFY(m_form->isHidden());
    SingleInstance second(name);
    QVERIFY(!second.acquire());
    QVERIFY(asked.wait(5000));
    QVERIFY(m_form->isHidden());
    QVERIFY(!m_form->core->cardLoop()->isRunning());

    m_form->showMinimized(); // a minimised window comes to the front
    SingleInstance third(name);
    QVERIFY(!third.acquire());
    QVERIFY(asked.wait(5000));
    QVERIFY(m_form->isVisible() && !m_form->isMinimized());
}

// Ten thousand texts that nobody can perform wait ahead of a good key
// request. A card laid on is made for the key request; the junk is deleted
// on the way, and a text that arrives meanwhile is stored before the card
// loop is done with it.
void TestClient::junkBacklogNeverHoldsTheIntake()
{
    start();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fill"));
        db.setDatabaseName(m_folder->filePath(QStringLiteral("client.db")));
        QVERIFY(db.open());
        QVERIFY(db.transaction());
        QSqlQuery insert(db);
        QVERIFY(insert.prepare(QStringLiteral("insert into servermessage(message,sdatetime,computer) values(?,?,?)")));
        const QDateTime at = QDateTime::currentDateTime().addSecs(-60);
        for (int i = 0; i <= 10000; ++i) {
            insert.addBindValue(i < 10000 ? QByteArray("LA|DA261213|TI1400") + QByteArray::number(i) + '|'
                                          : QByteArray("KR|WS1|KC1|RN909|GA261213|GD261214|"));
            insert.addBindValue(at.addMSecs(i));
            insert.addBindValue(QHostInfo::localHostName());
            QVERIFY(insert.exec());
        }
        QVERIFY(db.commit());
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fill"));
    Encoder::WriteCardFile({"", "", "", "9001"});
    bool ticked = false;
    QStringList order;
    connect(m_form->core, &IssueClient::historyLine, this, [&](const QString &line) {
        if (line.contains(QLatin1String("RN777")))
            order << QStringLiteral("stored");
    });
    [](TForm1 *form, bool &ticked, QStringList &order) -> QCoro::Task<> {
        co_await form->Timer1Timer();
        order << QStringLiteral("card");
        ticked = true;
    }(m_form.get(), ticked, order);
    sendFromServer(handedOn("KR|WS1|KC1|RN777|"));
    QTRY_VERIFY_WITH_TIMEOUT(ticked, 60000);
    QCOMPARE(order, (QStringList{QStringLiteral("stored"), QStringLiteral("card")}));
    QCOMPARE(Encoder::ReadCardFile()->room, std::string("909"));
    QCOMPARE(rows(), 1); // the text that came meanwhile
    // Two lines for each skipped text: the history holds its last lines only.
    m_form->FlushHistory();
    QCOMPARE(m_form->HistoryListBox->count(), TForm1::MaxHistoryLines);
}

// A NUL in the room number would cut the value short and make a card for
// another room: the message is junk, costs no card, and the history says why.
void TestClient::roomWithANulCostsNoCard()
{
    start();
    sendFromServer(handedOn(QByteArray("KR|WS1|KC1|RN5\0\xff" "6|", 18)) + handedOn("KR|WS1|KC1|RN101|"));
    QTRY_COMPARE_WITH_TIMEOUT(rows(), 2, 3000);
    Encoder::WriteCardFile({"", "", "", "9101"});
    tick();
    QCOMPARE(Encoder::ReadCardFile()->room, std::string("101"));
    QVERIFY(history().contains(QStringLiteral("Skipped the message above: its RN holds a control byte")));
    QCOMPARE(rows(), 0);
}

void TestClient::historyKeepsItsLastLines()
{
    start();
    for (int i = 0; i < TForm1::MaxHistoryLines + 5; ++i)
        m_form->AddHistoryLine(QString::number(i));
    QTRY_COMPARE_WITH_TIMEOUT(m_form->HistoryListBox->count(), TForm1::MaxHistoryLines, 5000); // drawn by itself
    QCOMPARE(m_form->HistoryListBox->item(0)->text(), QStringLiteral("5"));
    QCOMPARE(m_form->HistoryListBox->currentRow(), TForm1::MaxHistoryLines - 1);
}

void TestClient::cardNotDoneKeepsItsMessage_data()
{
    QTest::addColumn<FailingEncoder::Fault>("fault");
    QTest::addColumn<QByteArray>("message");
    QTest::addRow("KR, the encoder writes nothing") << FailingEncoder::Fault::WritesNothing << QByteArray("KR|KC1|RN101|");
    QTest::addRow("KR, the card taken away") << FailingEncoder::Fault::CardTakenAway << QByteArray("KR|KC1|RN101|");
    QTest::addRow("KD, the encoder cancels nothing") << FailingEncoder::Fault::WritesNothing << QByteArray("KD|KC1|RN7|");
    QTest::addRow("KD, the card taken away") << FailingEncoder::Fault::CardTakenAway << QByteArray("KD|KC1|RN7|");
}

// The card read back after the write decides: a key message whose card was
// not written (or not cancelled) stays waiting, the history asks for the
// card again; the card left on the encoder is not tried again.
void TestClient::cardNotDoneKeepsItsMessage()
{
    QFETCH(FailingEncoder::Fault, fault);
    QFETCH(QByteArray, message);
    m_folder->writeSettings("sport=" + QByteArray::number(m_port->port()) +
                            "\ndriver=QSQLITE\nInitial Catalog=client.db\n");
    IssueClient client(std::make_unique<FailingEncoder>(fault));
    QStringList lines;
    connect(&client, &IssueClient::historyLine, this, [&lines](const QString &line) { lines << line; });
    Awaited(client.start(), "the client's start-up");
    auto *sender = new QTcpSocket;
    m_senders << sender;
    sender->connectToHost(QHostAddress::LocalHost, client.listener()->port());
    QVERIFY(sender->waitForConnected(5000));
    sender->write(handedOn(message));
    QTRY_COMPARE_WITH_TIMEOUT(rows(), 1, 5000);
    const Encoder::Card guest{"7", "2612131400", "2612141200", "41"};
    Encoder::WriteCardFile(guest);
    Awaited(client.cardLoop()->tick(), "a tick");
    QCOMPARE(rows(), 1);
    const QString what = message.startsWith("KR") ? QStringLiteral("written") : QStringLiteral("cancelled");
    QVERIFY2(lines.contains(QStringLiteral("The card was not %1: take it off and lay it on again").arg(what)),
             qPrintable(lines.join(QLatin1Char('\n'))));
    // The same card left on the encoder is not tried again.
    if (fault == FailingEncoder::Fault::WritesNothing) {
        Awaited(client.cardLoop()->tick(), "a tick");
        QCOMPARE(rows(), 1);
    }
}

// The first panel says how many messages wait for a card: after they
// arrive, and after one was performed.
void TestClient::windowShowsTheMessagesWaiting()
{
    start();
    QTRY_COMPARE_WITH_TIMEOUT(m_form->statusPanelText(0), QStringLiteral("Waiting for a card: 0"), 10000);
    sendFromServer(handedOn("KR|WS1|KC1|RN101|") + handedOn("KR|WS1|KC1|RN102|"));
    QTRY_COMPARE_WITH_TIMEOUT(m_form->statusPanelText(0), QStringLiteral("Waiting for a card: 2"), 10000);
    Encoder::WriteCardFile({"", "", "", "9001"});
    tick();
    QCOMPARE(rows(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(m_form->statusPanelText(0), QStringLiteral("Waiting for a card: 1"), 10000);
}

QTEST_MAIN(TestClient)
#include "tst_client.moc"
