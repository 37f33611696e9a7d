// The daemon as systemd runs it: readiness, status and watchdog through a
// notify socket that the test owns, a reload on SIGHUP, priorities when its
// standard error is the journal, and the settings checks of --check-config.
#include "common/linkrecord.h"
#include "tests/support/serverfixture.h"

#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace {

// A datagram socket in the place of systemd's NOTIFY_SOCKET: it collects the
// messages that the daemon sends.
class NotifySocket : public QObject
{
public:
    explicit NotifySocket(const QString &path) : m_path(path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        std::memcpy(address.sun_path, name.constData(), size_t(qMin<qsizetype>(name.size(), sizeof address.sun_path - 1)));
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            qWarning("cannot bind %s", name.constData());
        m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] {
            char buffer[4096];
            ssize_t n = 0;
            while ((n = ::recv(m_fd, buffer, sizeof buffer, 0)) > 0)
                messages << QByteArray(buffer, n);
        });
    }
    ~NotifySocket() override { ::close(m_fd); }
    QString path() const { return m_path; }
    // Messages holding the assignment, oldest first.
    int count(const QByteArray &assignment) const
    {
        int n = 0;
        for (const QByteArray &m : messages)
            n += m.split('\n').contains(assignment) ? 1 : 0;
        return n;
    }
    QByteArray lastStatus() const
    {
        for (auto it = messages.crbegin(); it != messages.crend(); ++it) {
            for (const QByteArray &line : it->split('\n')) {
                if (line.startsWith("STATUS="))
                    return line.mid(7);
            }
        }
        return {};
    }

    QByteArrayList messages;

private:
    QString m_path;
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
};

QByteArray readFile(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

} // namespace

class TestDaemon : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void notifiesReloadsAndStops();
    void checkConfig_data();
    void checkConfig();
};

// One run as a Type=notify service with a watchdog: READY once started,
// STATUS with the link's state, WATCHDOG from the event loop; SIGHUP reads
// the settings again and the daemon goes on; SIGTERM ends it as Exit does.
// Its standard error is "the journal": every line carries its priority. The
// status port stays closed: another server of the test run may hold it.
void TestDaemon::notifiesReloadsAndStops()
{
    WorkFolder folder;
    FakeHms hms;
    folder.writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(hms.port()) +
                         "\nsport=0\ncport=1058\nconn_type=0\ndatabase=site.db\nhport=0\n");
    QVERIFY(QProcess::execute(QStringLiteral(IFSERVERD_BINARY),
                              {QStringLiteral("--config"), folder.filePath(QStringLiteral("sys.ini")),
                               QStringLiteral("--init-database")}) == 0);
    NotifySocket notify(folder.filePath(QStringLiteral("notify")));
    const QString errFile = folder.filePath(QStringLiteral("stderr"));
    QFile(errFile).open(QIODevice::WriteOnly);
    struct stat st = {};
    QVERIFY(::stat(QFile::encodeName(errFile).constData(), &st) == 0);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NOTIFY_SOCKET"), notify.path());
    env.insert(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("400000"));
    env.insert(QStringLiteral("JOURNAL_STREAM"), QStringLiteral("%1:%2").arg(qulonglong(st.st_dev)).arg(qulonglong(st.st_ino)));
    env.insert(QStringLiteral("RUNTIME_DIRECTORY"), folder.path());
    env.remove(QStringLiteral("XDG_RUNTIME_DIR")); // a service has none: no warning about it either
    env.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    QProcess daemon;
    daemon.setProcessEnvironment(env);
    daemon.setWorkingDirectory(folder.path());
    daemon.setStandardErrorFile(errFile, QIODevice::Append);
    daemon.start(QStringLiteral(IFSERVERD_BINARY), {QStringLiteral("--config"), QStringLiteral("sys.ini")});
    QVERIFY(daemon.waitForStarted());

    QTRY_VERIFY_WITH_TIMEOUT(notify.count("READY=1") == 1, 15000);
    QVERIFY(hms.waitForLink(15000));
    QTRY_VERIFY_WITH_TIMEOUT(notify.lastStatus().startsWith("HMS link up since "), 15000);
    QVERIFY2(notify.lastStatus().contains(", 0 key requests today"), notify.lastStatus().constData());
    QTRY_VERIFY_WITH_TIMEOUT(notify.count("WATCHDOG=1") >= 3, 15000);
    QVERIFY(QFile::exists(folder.filePath(QStringLiteral("qmserver.lock")))); // in its RuntimeDirectory

    // A key request whose G# holds a line end and a line of the journal's
    // form: its warning stays one line, the line end shown escaped.
    hms.send(Link::Frame("KR|WS1|KC9|G#1\n<3>ifserver.link: FORGED|RN1|"));
    QTRY_VERIFY_WITH_TIMEOUT(readFile(errFile).contains("G#1\\n<3>ifserver.link: FORGED"), 15000);

    // A reload with a settings problem: named in a warning and in the status
    // line, and not applied (the link stays where it is); the daemon goes on.
    folder.writeSettings("fserver=127.0.0.1\nfport=abc\nsport=0\ncport=1058\nconn_type=0\ndatabase=site.db\nhport=0\n");
    ::kill(pid_t(daemon.processId()), SIGHUP);
    QTRY_VERIFY_WITH_TIMEOUT(notify.count("READY=1") == 2, 15000);
    QCOMPARE(notify.count("RELOADING=1"), 1);
    QTRY_VERIFY_WITH_TIMEOUT(
        readFile(errFile).contains("<4>ifserver.config: Settings not applied: " +
                                   QFile::encodeName(folder.filePath(QStringLiteral("sys.ini"))) +
                                   ": fport=\"abc\" is not a whole number"),
        5000);
    QVERIFY2(notify.lastStatus().startsWith("settings not applied: fport=\"abc\" is not a whole number"),
             notify.lastStatus().constData());
    QCOMPARE(daemon.state(), QProcess::Running);
    QCOMPARE(hms.connections, 1);

    // The HMS goes away: the status says so, and the link is made again at
    // the port in force.
    hms.link()->close();
    QTRY_VERIFY_WITH_TIMEOUT(notify.lastStatus().contains("; HMS link down since "), 15000);
    QVERIFY(hms.waitForLink(15000));
    QTRY_COMPARE_WITH_TIMEOUT(hms.connections, 2, 15000);

    // The event loop runs meanwhile: the notification socket is read (a
    // daemon whose watchdog messages are not taken blocks in sending them).
    ::kill(pid_t(daemon.processId()), SIGTERM);
    QTRY_VERIFY2_WITH_TIMEOUT(daemon.state() == QProcess::NotRunning, readFile(errFile).right(2000).constData(), 15000);
    QCOMPARE(daemon.exitStatus(), QProcess::NormalExit);
    QCOMPARE(daemon.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(notify.count("STOPPING=1"), 1, 5000);

    // Every line of the journal stream carries a priority: warnings <4>,
    // the rest <6>; no Qt warning about a runtime folder.
    const QByteArrayList lines = readFile(errFile).split('\n');
    QVERIFY(lines.size() > 3);
    for (const QByteArray &line : lines) {
        if (line.isEmpty())
            continue;
        QVERIFY2(line.startsWith("<4>") || line.startsWith("<6>"), line.constData());
        QVERIFY2(!line.contains("<3>") || line.contains("\\n<3>"), line.constData());
        QVERIFY2(!line.contains("XDG_RUNTIME_DIR") && !line.contains("QStandardPaths"), line.constData());
    }
    QVERIFY(readFile(errFile).contains("<4>ifserver.config: "));
    QVERIFY(readFile(errFile).contains("<6>ifserver.link: "));
}

void TestDaemon::checkConfig_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArrayList>("printed");
    QTest::addRow("sound") << QByteArray("[sys]\nfserver=hms\nfport=55555\nsport=65533\ncport=1058\nconn_type=0\n"
                                         "database=site.db\npassword=secret\n")
                           << 0 << QByteArrayList{"fserver=hms", "password=(set)", "No problems found."};
    QTest::addRow("bad values") << QByteArray("[sys]\nfserver=hms\nfport=abc\nsport=65533\ncport=-5\nconn_type=0\n"
                                              "database=site.db\n")
                                << 1
                                << QByteArrayList{"fport=\"abc\" is not a whole number; using 55555",
                                                  "cport=\"-5\" is out of range (1 to 65535); using 1058"};
    QTest::addRow("no file") << QByteArray() << 1 << QByteArrayList{"the file does not exist; using the defaults"};
}

void TestDaemon::checkConfig()
{
    QFETCH(QByteArray, settings);
    QFETCH(int, exitCode);
    QFETCH(QByteArrayList, printed);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("site.ini"));
    if (!settings.isEmpty()) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(settings);
    }
    QProcess check;
    check.start(QStringLiteral(IFSERVERD_BINARY), {QStringLiteral("--config"), file, QStringLiteral("--check-config")});
    QVERIFY(check.waitForFinished(15000));
    const QByteArray out = check.readAllStandardOutput();
    QCOMPARE(check.exitCode(), exitCode);
    QVERIFY2(out.contains(QFile::encodeName(file)), out.constData());
    for (const QByteArray &expected : printed)
        QVERIFY2(out.contains(expected), out.constData());
    QVERIFY(!out.contains("secret"));
}

QTEST_GUILESS_MAIN(TestDaemon)
#include "tst_daemon.moc"
