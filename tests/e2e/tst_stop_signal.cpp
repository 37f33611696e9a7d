// The real programs under a service manager's stop: SIGTERM ends them the way
// their Exit does, with exit code 0; the server sends its link end first.
#include "common/linkrecord.h"
#include "tests/support/serverfixture.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

class TestStopSignal : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void serverSendsLinkEndAndExits_data();
    void serverSendsLinkEndAndExits();
    void endsLikeExitFromStartUp_data();
    void endsLikeExitFromStartUp();

private:
    static QProcessEnvironment environment(const QString &folder);
};

QProcessEnvironment TestStopSignal::environment(const QString &folder)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("CRELOX_DIR"), folder + QStringLiteral("/encoder"));
    return env;
}

void TestStopSignal::serverSendsLinkEndAndExits_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("signal");
    QTest::addRow("headless, SIGTERM") << QStringList{QStringLiteral("--headless")} << int(SIGTERM);
    QTest::addRow("headless, SIGINT") << QStringList{QStringLiteral("--headless")} << int(SIGINT);
    QTest::addRow("with its window, SIGTERM") << QStringList{} << int(SIGTERM);
}

void TestStopSignal::serverSendsLinkEndAndExits()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, signal);
    WorkFolder folder;
    FakeHms hms;
    folder.writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(hms.port()) + "\nsport=0\n");
    QProcess server;
    server.setWorkingDirectory(folder.path());
    server.setProcessEnvironment(environment(folder.path()));
    server.start(QStringLiteral(IFSERVER_BINARY), arguments);
    QVERIFY(server.waitForStarted());
    QVERIFY(hms.waitForLink(15000));
    // The link is up on the server's side too once it answers an LS (a link
    // still connecting there would lose the LE, as any record).
    hms.send(Link::Frame(Link::LinkStartText(QDateTime::currentDateTime())));
    QTRY_VERIFY_WITH_TIMEOUT(hms.received.contains("\x02LA|"), 15000);
    // The HMS answers the link end as a real one would.
    connect(hms.link(), &QTcpSocket::readyRead, this, [&hms] {
        if (hms.received.contains("\x02LE|") && !hms.received.contains("answered")) {
            hms.send(Link::Frame(Link::LinkEndText(QDateTime::currentDateTime())));
            hms.received += "answered";
        }
    });
    ::kill(pid_t(server.processId()), signal);
    // (the event loop runs meanwhile: the HMS reads and answers)
    QTRY_COMPARE_WITH_TIMEOUT(server.state(), QProcess::NotRunning, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(hms.received.contains("\x02LE|"), 5000);
    QVERIFY(hms.received.contains("answered"));
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 0);
}

void TestStopSignal::endsLikeExitFromStartUp_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("lockName");
    QTest::addRow("server, headless") << QStringLiteral(IFSERVER_BINARY) << QStringList{QStringLiteral("--headless")}
                                      << QStringLiteral("qmserver");
    QTest::addRow("client") << QStringLiteral(IFCLIENT_BINARY) << QStringList{} << QStringLiteral("qmclient");
    QTest::addRow("client, headless") << QStringLiteral(IFCLIENT_BINARY) << QStringList{QStringLiteral("--headless")}
                                      << QStringLiteral("qmclient");
}

// The stop comes as soon as the program holds its single-instance lock, while
// the rest of it still starts: it ends as Exit does all the same.
void TestStopSignal::endsLikeExitFromStartUp()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, lockName);
    WorkFolder folder;
    folder.writeSettings("sport=0\n");
    QProcess process;
    process.setWorkingDirectory(folder.path());
    process.setProcessEnvironment(environment(folder.path()));
    process.start(program, arguments);
    QVERIFY(process.waitForStarted());
    const QString lock = qEnvironmentVariable("XDG_RUNTIME_DIR") + QLatin1Char('/') + lockName + QStringLiteral(".lock");
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(lock), 15000);
    ::kill(pid_t(process.processId()), SIGTERM);
    QTRY_COMPARE_WITH_TIMEOUT(process.state(), QProcess::NotRunning, 30000);
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestStopSignal)
#include "tst_stop_signal.moc"
