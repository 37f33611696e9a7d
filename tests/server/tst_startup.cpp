#include "f_stock_server.h"
#include "serverfixture.h"
#include "servercore.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QLineEdit>
#include <QTimer>


namespace {
// Coroutine parameters live in its frame (a lambda's captures would not).
QCoro::Task<> runStartup(TForm_server &form, bool &finished)
{
    co_await form.FormCreate();
    finished = true;
}
} // namespace

class TestStartup : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void sequenceConnectsAndAnswersDuringItsWaits();
    void unreachableHmsDoesNotStopStartup();
};

void TestStartup::sequenceConnectsAndAnswersDuringItsWaits()
{
    WorkFolder folder;
    FakeHms hms;
    folder.writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(hms.port()) +
                         "\ncom=300\n");
    TForm_server form;
    bool finished = false;
    QElapsedTimer clock;
    clock.start();
    runStartup(form, finished);
    // Settings boxes and the computer name are there before the first wait.
    QCOMPARE(form.Edit9->text(), QStringLiteral("44"));
    QCOMPARE(form.core->computerName, QHostInfo::localHostName());
    QVERIFY(hms.waitForLink(4000));
    QVERIFY(clock.elapsed() >= 1900); // after the first 2000 ms wait
    QVERIFY(!finished);
    // An LS during the second wait is answered at once.
    hms.send(Link::Frame(Link::LinkStartText(QDateTime::currentDateTime())));
    QTRY_VERIFY_WITH_TIMEOUT(hms.received.contains("\x02LA|"), 3000);
    QVERIFY(!finished);
    QTRY_VERIFY_WITH_TIMEOUT(finished, 3000);
}

void TestStartup::unreachableHmsDoesNotStopStartup()
{
    WorkFolder folder;
    FakeHms hms;
    const int port = hms.port();
    hms.close(); // nothing listens there any more
    folder.writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(port) + "\n");
    TForm_server form;
    bool finished = false;
    runStartup(form, finished);
    QTRY_VERIFY_WITH_TIMEOUT(finished, 6000);
    // The refused connect started the reconnect timer.
    QVERIFY(form.core->Timer2->isActive());
}

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
