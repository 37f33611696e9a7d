// The real server program, started as a site would start it.
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class TestServerBinary : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void secondStartRaisesTheFirstAndExits();
    void crashedCopyDoesNotBlockTheNextStart();

private:
    void start(QProcess &p, const QString &folder);
    // The copy holds the lock and listens for second starts.
    static bool isRunningCopy(const QProcess &p);
};

// Reads the lock file in XDG_RUNTIME_DIR. The copy counts as running only when the file's first
// line, trimmed, equals this process's id and the socket file exists beside it. A lock that cannot
// be opened gives false.
bool TestServerBinary::isRunningCopy(const QProcess &p)
{
    const QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QFile lock(dir + QStringLiteral("/qmserver.lock"));
    if (!lock.open(QIODevice::ReadOnly))
        return false;
    return lock.readLine().trimmed() == QByteArray::number(p.processId()) &&
           QFile::exists(dir + QStringLiteral("/qmserver.socket"));
}

void TestServerBinary::start(QProcess &p, const QString &folder)
{
    p.setWorkingDirectory(folder);
    // The program path comes from the IFSERVER_BINARY macro, and both copies get the same working
    // folder.
    p.setProgram(QStringLiteral(IFSERVER_BINARY));
    p.start();
    QVERIFY(p.waitForStarted());
}

void TestServerBinary::secondStartRaisesTheFirstAndExits()
{
    QTemporaryDir folder;
    QProcess first;
    start(first, folder.path());
    // The running copy is ready once its socket exists.
    QTRY_VERIFY_WITH_TIMEOUT(isRunningCopy(first), 5000);

    QProcess second;
    QElapsedTimer clock;
    clock.start();
    start(second, folder.path());
    // The second copy must end on its own within one second of its start, exiting normally with
    // code 0, rather than staying up as another server.
    QVERIFY(second.waitForFinished(1000));
    QVERIFY(clock.elapsed() < 1000);
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);

    QByteArray said;
    // Standard error is collected across polls because each read returns only what came since the
    // last one. The first copy must print the message and keep running.
    QTRY_VERIFY_WITH_TIMEOUT((said += first.readAllStandardError()).contains("come to the front"), 3000);
    QCOMPARE(first.state(), QProcess::Running);
    first.kill();
    first.waitForFinished();
}

void TestServerBinary::crashedCopyDoesNotBlockTheNextStart()
{
    QTemporaryDir folder;
    QProcess crashed;
    start(crashed, folder.path());
    QTRY_VERIFY_WITH_TIMEOUT(isRunningCopy(crashed), 5000);
    // A kill skips the server's own shutdown, so the next start has to get past whatever the dead
    // copy left.
    crashed.kill(); // no clean-up at all
    crashed.waitForFinished();

    QProcess next;
    start(next, folder.path());
    QTRY_VERIFY_WITH_TIMEOUT(isRunningCopy(next), 5000);
    next.kill();
    next.waitForFinished();
}

QTEST_GUILESS_MAIN(TestServerBinary)
#include "tst_server_binary.moc"
