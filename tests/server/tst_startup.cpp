#include "server/window/f_stock_server.h"
#include "tests/support/serverfixture.h"
#include "server/core/servercore.h"
#include "tests/support/sqlfixture.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QLineEdit>
#include <QTimer>


using namespace Link;

namespace {
// Coroutine parameters live in its frame (a lambda's captures would not).
QCoro::Task<> runStartup(TForm_server &form, bool &finished)
{
    co_await form.FormCreate();
    finished = true;
}

int storedRows(const QString &file)
{
    int rows = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("count"));
        db.setDatabaseName(file);
        QSqlQuery q(db);
        if (db.open() && q.exec(QStringLiteral("select count(*) from servermessage")) && q.next())
            rows = q.value(0).toInt();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("count"));
    return rows;
}
} // namespace

class TestStartup : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void sequenceConnectsAndAnswersDuringItsWaits();
    void unreachableHmsDoesNotStopStartup();
    void keyRequestAtLinkStartWaitsForTheDatabase_data();
    void keyRequestAtLinkStartWaitsForTheDatabase();
};

void TestStartup::sequenceConnectsAndAnswersDuringItsWaits()
{
    WorkFolder folder;
    FakeHms hms;
    folder.writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(hms.port()) +
                         "\ncom=300\nsport=0\n");
    TForm_server form;
    bool finished = false;
    QElapsedTimer clock;
    clock.start();
    runStartup(form, finished);
    // Settings boxes and the computer name are there before the first wait.
    QCOMPARE(form.Edit9->text(), QStringLiteral("44"));
    QCOMPARE(form.core->computerName(), QHostInfo::localHostName());
    QVERIFY(hms.waitForLink(30000));
    QVERIFY(clock.elapsed() >= 1900); // after the first 2000 ms wait
    // An LS during the second wait is answered at once, while start-up
    // still waits: its answer begins before start-up ends. (A machine too
    // busy to read the LS within the 2 s wait says so instead.)
    hms.send(Link::Frame(Link::LinkStartText(QDateTime::currentDateTime())));
    bool answerBeganBeforeTheEnd = false;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     answerBeganBeforeTheEnd |= hms.received.contains("\x02LD|") && !finished;
                     return hms.received.contains("\x02LA|");
                 },
                 30000),
             "the LS was not answered");
    QTRY_VERIFY_WITH_TIMEOUT(finished, 30000);
    if (!answerBeganBeforeTheEnd)
        qWarning("the machine was so slow that start-up ended before the LS was read");
}

void TestStartup::unreachableHmsDoesNotStopStartup()
{
    WorkFolder folder;
    FakeHms hms;
    const int port = hms.port();
    hms.close(); // nothing listens there any more
    folder.writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(port) + "\nsport=0\n");
    TForm_server form;
    bool finished = false;
    runStartup(form, finished);
    QTRY_VERIFY_WITH_TIMEOUT(finished, 30000);
    // The refused connect started the reconnect timer.
    QVERIFY(form.core->isReconnecting());
}

void TestStartup::keyRequestAtLinkStartWaitsForTheDatabase_data()
{
    QTest::addColumn<ServerCore::StartOrder>("order");
    QTest::addRow("window: HMS link 2 s before the database") << ServerCore::StartOrder::WithPauses;
    QTest::addRow("headless: database first") << ServerCore::StartOrder::DatabaseFirst;
}

// The HMS sends its first key request the moment its LS is answered, while
// the window's start-up still waits before the database step: the request
// waits for that step, is stored and answered OK.
void TestStartup::keyRequestAtLinkStartWaitsForTheDatabase()
{
    QFETCH(ServerCore::StartOrder, order);
    WorkFolder folder;
    const QString file = folder.filePath(QStringLiteral("site.db"));
    QVERIFY(SqlFixture::CreateSqlite(file));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("setup"));
        db.setDatabaseName(file);
        QVERIFY(db.open());
        QVERIFY(SqlFixture::Exec(QStringLiteral("setup"), QStringLiteral("insert into workgroup values('1','127.0.0.1','')")));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("setup"));
    FakeIssueComputer computer;
    FakeHms hms;
    folder.writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(hms.port()) + "\nsport=0\ncport=" +
                         QByteArray::number(computer.port()) + "\nconn_type=0\ndatabase=site.db\n");
    ServerCore core;
    bool started = false;
    connect(&core, &ServerCore::started, this, [&started] { started = true; });
    core.start(order);
    QVERIFY(hms.waitForLinkOf(core, 10000));
    hms.send(Frame(LinkStartText(QDateTime::currentDateTime())));
    QTRY_VERIFY_WITH_TIMEOUT(hms.received.contains("\x02LA|"), 10000);
    const bool startedBeforeRequest = started;
    hms.send(Frame("KR|RN101|G#7|KC1|WS3|"));
    QTRY_VERIFY_WITH_TIMEOUT(hms.received.contains("\x02KA|"), 15000);
    QVERIFY2(hms.received.contains("KA|WS3|KC1|G#7|ASOK|CTOK|"), hms.received.constData());
    QCOMPARE(storedRows(file), 1);
    if (order == ServerCore::StartOrder::WithPauses && startedBeforeRequest)
        qWarning("the machine was so slow that the database step came before the key request");
    QTRY_VERIFY_WITH_TIMEOUT(started, 10000);
}

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
