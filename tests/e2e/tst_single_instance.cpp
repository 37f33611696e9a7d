// The real programs, started as a site would start them: one copy per login.
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// Each test runs the real programs in a temporary working folder and recognises a running copy by
// its lock and socket files under XDG_RUNTIME_DIR.
class TestSingleInstance : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void secondStartRaisesTheFirstAndExits_data();
    void secondStartRaisesTheFirstAndExits();
    // Reuses the same two rows, so the crash test also runs once for each program.
    void crashedCopyDoesNotBlockTheNextStart_data() { secondStartRaisesTheFirstAndExits_data(); }
    void crashedCopyDoesNotBlockTheNextStart();
    void plainEditionFindsTheFullOneRunning();

private:
    void start(QProcess &p, const QString &folder);
    // The copy holds the lock and listens for second starts.
    static bool isRunningCopy(const QProcess &p);
};

void TestSingleInstance::secondStartRaisesTheFirstAndExits_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("name");
    // The name column is the base of the lock and socket file names, e.g. "qmserver" gives
    // qmserver.lock and qmserver.socket.
    QTest::addRow("interface server") << QStringLiteral(IFSERVER_BINARY) << QStringLiteral("qmserver");
    QTest::addRow("issue client") << QStringLiteral(IFCLIENT_BINARY) << QStringLiteral("qmclient");
}

bool TestSingleInstance::isRunningCopy(const QProcess &p)
{
    const QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR") + QLatin1Char('/');
    // QFETCH ties this helper to a data-driven test function; it reads the current row's name.
    QFETCH(QString, name);
    QFile lock(dir + name + QStringLiteral(".lock"));
    if (!lock.open(QIODevice::ReadOnly))
        return false;
    // A lock left by a killed copy still names that copy's pid, so it counts only for the process
    // that wrote it.
    return lock.readLine().trimmed() == QByteArray::number(p.processId()) &&
           QFile::exists(dir + name + QStringLiteral(".socket"));
}

void TestSingleInstance::start(QProcess &p, const QString &folder)
{
    QFETCH(QString, program);
    p.setWorkingDirectory(folder);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Every copy gets CRELOX_DIR pointing at an encoder folder inside its own temporary folder.
    env.insert(QStringLiteral("CRELOX_DIR"), folder + QStringLiteral("/encoder"));
    p.setProcessEnvironment(env);
    p.setProgram(program);
    p.start();
    QVERIFY(p.waitForStarted());
}

void TestSingleInstance::secondStartRaisesTheFirstAndExits()
{
    QTemporaryDir folder;
    QProcess first;
    start(first, folder.path());
    // The running copy is ready once its socket exists.
    QTRY_VERIFY_WITH_TIMEOUT(isRunningCopy(first), 5000);

    QProcess second;
    start(second, folder.path());
    // The second copy must end by itself within 30 s, normally and with exit code 0.
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);

    QByteArray said;
    // Each read drains standard error, so the text is gathered across retries until the first copy
    // reports "come to the front".
    QTRY_VERIFY_WITH_TIMEOUT((said += first.readAllStandardError()).contains("come to the front"), 3000);
    QCOMPARE(first.state(), QProcess::Running);
    first.kill();
    first.waitForFinished();
}

void TestSingleInstance::crashedCopyDoesNotBlockTheNextStart()
{
    QTemporaryDir folder;
    QProcess crashed;
    start(crashed, folder.path());
    QTRY_VERIFY_WITH_TIMEOUT(isRunningCopy(crashed), 5000);
    // SIGKILL leaves the lock and socket files in place for the next start to meet.
    crashed.kill(); // no clean-up at all
    crashed.waitForFinished();

    QProcess next;
    start(next, folder.path());
    // The next copy must replace the stale lock with its own pid within 5 s.
    QTRY_VERIFY_WITH_TIMEOUT(isRunningCopy(next), 5000);
    next.kill();
    next.waitForFinished();
}

void TestSingleInstance::plainEditionFindsTheFullOneRunning()
{
    // One interface server of either edition per desktop.
    QTemporaryDir folder;
    QProcess full;
    // Started by hand rather than through start(), which uses QFETCH while this test has no data
    // rows.
    full.setWorkingDirectory(folder.path());
    full.start(QStringLiteral(IFSERVER_BINARY));
    QVERIFY(full.waitForStarted());
    // Up once the lock names it and its socket listens.
    const QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR") + QLatin1Char('/');
    const auto fullRuns = [&] {
        QFile lock(dir + QStringLiteral("qmserver.lock"));
        return lock.open(QIODevice::ReadOnly) && lock.readLine().trimmed() == QByteArray::number(full.processId()) &&
               QFile::exists(dir + QStringLiteral("qmserver.socket"));
    };
    QTRY_VERIFY_WITH_TIMEOUT(fullRuns(), 10000);
    QProcess plain;
    plain.setWorkingDirectory(folder.path());
    plain.start(QStringLiteral(IFSERVER_PLAIN_BINARY));
    // The plain edition must end by itself with code 0, and the full copy must then report "come
    // to the front".
    QVERIFY(plain.waitForFinished(30000));
    QCOMPARE(plain.exitCode(), 0);
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT((said += full.readAllStandardError()).contains("come to the front"), 5000);
    full.kill();
    full.waitForFinished();
}

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
