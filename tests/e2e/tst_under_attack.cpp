// The daemon attacked as a peer on the hotel's network would, on loopback
// only: requests that never end, connections that say nothing, more of them
// than the process has descriptors for. Its memory stays bounded, the status
// port answers those it allows, and the HMS link is made again when it drops.

#include "e2efixture.h"
#include "rawpeer.h"
#include "reservedport.h"
#include "serverfixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef PR_SET_MDWE // Linux 6.3; Debian 12's headers are older
#define PR_SET_MDWE 65
#define PR_MDWE_REFUSE_EXEC_GAIN 1
#endif

using namespace RawPeer;

namespace
{

qint64 ResidentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("VmRSS:\\s+(\\d+) kB"))
                                          .match(QString::fromLatin1(status.readAll()));
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

// The descriptor limit the service unit gives the daemon.
int UnitDescriptorLimit()
{
    QFile unit(QStringLiteral(UNIT_FILE));
    if (!unit.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("^LimitNOFILE=(\\d+)$"),
                                                         QRegularExpression::MultilineOption)
                                          .match(QString::fromLatin1(unit.readAll()));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

} // namespace

class TestUnderAttack : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void endlessRequestsAreRefusedInBoundedMemory_data();
    void endlessRequestsAreRefusedInBoundedMemory();
    void idleConnectionsAreClosedAndHealthAnswers();
    void hmsLinkComesBackUnderManyIdlePeers_data();
    void hmsLinkComesBackUnderManyIdlePeers();

private:
    // Starts the daemon with `descriptors` as its limit (0: this test's).
    void start(int descriptors = 0);
    bool sawInLog(const QByteArray &text, int ms = 15000)
    {
        return E2e::WaitForDiagnostic(*m_daemon, m_log, text, ms);
    }

    WorkFolder *m_folder = nullptr;
    FakeHms *m_hms = nullptr;
    QProcess *m_daemon = nullptr;
    QByteArray m_log;
    ReservedPort *m_statusPort = nullptr, *m_inboundPort = nullptr;
};

void TestUnderAttack::init()
{
    m_folder = new WorkFolder;
    m_hms = new FakeHms;
    m_statusPort = new ReservedPort;
    m_inboundPort = new ReservedPort;
    m_log.clear();
    QVERIFY(RaiseDescriptorLimit(2200));
}

void TestUnderAttack::cleanup()
{
    E2e::EndDaemon(m_daemon);
    delete m_hms;
    delete m_statusPort;
    delete m_inboundPort;
    delete m_folder;
}

void TestUnderAttack::start(int descriptors)
{
    m_folder->writeSettings("fserver=127.0.0.1\nfport=" + QByteArray::number(m_hms->port()) +
                            "\nsport=" + QByteArray::number(m_inboundPort->port()) +
                            "\ncport=1058\nconn_type=0\ndatabase=site.db\nhport=" +
                            QByteArray::number(m_statusPort->port()) + "\n");
    QCOMPARE(QProcess::execute(QStringLiteral(IFSERVERD_BINARY),
                               {QStringLiteral("--config"),
                                m_folder->filePath(QStringLiteral("sys.ini")),
                                QStringLiteral("--init-database")}),
             0);
    // One issue computer registered: the health check wants one.
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("setup"));
        db.setDatabaseName(m_folder->filePath(QStringLiteral("site.db")));
        QVERIFY(db.open());
        QVERIFY(
            QSqlQuery(db).exec(QStringLiteral("insert into workgroup values('1','127.0.0.1','')")));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("setup"));
    m_daemon = new QProcess;
    m_daemon->setWorkingDirectory(m_folder->path());
    // As the service unit has it: no memory both writable and executable
    // (where the kernel has PR_SET_MDWE), and its descriptor limit.
    m_daemon->setChildProcessModifier([descriptors] {
        ::prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0L, 0L, 0L);
        if (descriptors > 0) {
            const rlimit limit{rlim_t(descriptors), rlim_t(descriptors)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    });
    m_daemon->start(QStringLiteral(IFSERVERD_BINARY),
                    {QStringLiteral("--config"), QStringLiteral("sys.ini")});
    QVERIFY(m_daemon->waitForStarted());
    QVERIFY2(sawInLog("Status page, health check and metrics on port"), m_log.constData());
    QVERIFY(m_hms->waitForLink(15000));
}

void TestUnderAttack::endlessRequestsAreRefusedInBoundedMemory_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("request line") << QByteArray("GET /") << QByteArray(4096, 'a')
                                  << QByteArray("HTTP/1.1 414");
    QTest::newRow("header line") << QByteArray("GET /health HTTP/1.1\r\nHost: x\r\nX-Endless: ")
                                 << QByteArray(4096, 'a') << QByteArray("HTTP/1.1 431");
    QTest::newRow("header lines") << QByteArray("GET /health HTTP/1.1\r\nHost: x\r\n")
                                  << QByteArray("X-Many: bbbbbbbb\r\n").repeated(256)
                                  << QByteArray("HTTP/1.1 431");
}

// Eight connections at once (the most one address may have), each sending
// up to 64 MB: every one is answered and closed, the memory stays bounded.
void TestUnderAttack::endlessRequestsAreRefusedInBoundedMemory()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, chunk);
    QFETCH(QByteArray, answer);
    start();
    const qint64 before = ResidentKiB(m_daemon->processId());
    Held held;
    for (int i = 0; i < 8; ++i) {
        const int fd = Connect("127.0.0.2", m_statusPort->port());
        QVERIFY(fd >= 0);
        held.fds << fd;
    }
    for (int fd : std::as_const(held.fds)) {
        const QByteArray reply = SendEndlessly(fd, head, chunk, 64ll << 20);
        QVERIFY2(reply.startsWith(answer), reply.left(200).constData());
    }
    const qint64 after = ResidentKiB(m_daemon->processId());
    qInfo("resident memory: %lld KiB at start, %lld KiB after eight endless %s", before, after,
          QTest::currentDataTag());
#ifndef SANITIZED_BUILD // the sanitizer's own bookkeeping is far larger
    QVERIFY2(after < 60 * 1024, QByteArray::number(after).constData());
#endif
    // And the port still answers.
    QVERIFY(Health(m_statusPort->port()).startsWith("HTTP/1.1 200"));
}

// 2,000 connections from one address that say nothing: the eight it may
// have are closed when idle, the rest at once; another allowed peer is
// answered throughout, and the refusals are one warning.
void TestUnderAttack::idleConnectionsAreClosedAndHealthAnswers()
{
    start();
    Held held;
    for (int i = 0; i < 2000; ++i) {
        const int fd = Connect("127.0.0.2", m_statusPort->port());
        QVERIFY(fd >= 0);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        held.fds << fd;
    }
    QElapsedTimer clock; // from the last connection made
    clock.start();
    // Asked while they are held: /health answers the allowed peer.
    int answered = 0;
    QList<qint64> closedAtMs(held.fds.size(), -1);
    int open = int(held.fds.size());
    while (open > 0 && clock.elapsed() < 60000) {
        const QByteArray reply = Health(m_statusPort->port());
        QVERIFY2(reply.startsWith("HTTP/1.1 200"), reply.constData());
        ++answered;
        for (qsizetype i = 0; i < held.fds.size(); ++i) {
            if (closedAtMs[i] >= 0)
                continue;
            char byte;
            const ssize_t n = ::recv(held.fds[i], &byte, 1, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                closedAtMs[i] = clock.elapsed();
                --open;
            }
        }
        QTest::qWait(250);
    }
    QCOMPARE(open, 0);
    std::sort(closedAtMs.begin(), closedAtMs.end());
    qInfo("2000 idle connections: %lld closed at once, the last %lld ms after the last was made; "
          "/health answered %d times meanwhile",
          qint64(std::count_if(closedAtMs.begin(), closedAtMs.end(),
                               [](qint64 ms) { return ms < 1000; })),
          closedAtMs.last(), answered);
    m_log += m_daemon->readAllStandardError();
    QCOMPARE(m_log.count("Refused a connection to the status port from 127.0.0.2"), 1);
}

void TestUnderAttack::hmsLinkComesBackUnderManyIdlePeers_data()
{
    QTest::addColumn<int>("descriptors");
    QTest::newRow("the unit's limit") << UnitDescriptorLimit();
    QTest::newRow("a default limit of 1024") << 1024;
}

// 1,100 idle peers spread over the status port and the inbound listener,
// from many addresses; then the HMS drops the link: it is made again, and
// the status port still answers.
void TestUnderAttack::hmsLinkComesBackUnderManyIdlePeers()
{
    QFETCH(int, descriptors);
    QVERIFY2(descriptors > 0, "LimitNOFILE is missing from the unit");
    start(descriptors);
    Held held;
    for (int i = 0; i < 1100; ++i) {
        const QByteArray from = "127.0.1." + QByteArray::number(1 + i % 200);
        const int fd =
            Connect(from.constData(), i % 2 ? m_statusPort->port() : m_inboundPort->port());
        QVERIFY(fd >= 0);
        held.fds << fd;
    }
    const int before = m_hms->connections;
    QElapsedTimer clock;
    clock.start();
    m_hms->link()->abort();
    QTRY_VERIFY_WITH_TIMEOUT(m_hms->connections > before, 30000);
    qInfo("HMS link made again after %lld ms with 1100 idle peers and %d descriptors",
          clock.elapsed(), descriptors);
    // The status port is full meanwhile (64 peers); its idle peers go, and
    // it answers again.
    QTRY_VERIFY_WITH_TIMEOUT(Health(m_statusPort->port()).startsWith("HTTP/1.1 200"), 30000);
}

QTEST_GUILESS_MAIN(TestUnderAttack)
#include "tst_under_attack.moc"
