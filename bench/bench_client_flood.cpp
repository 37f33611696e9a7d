// Prints what a flood of key messages does to the real issue client: 200 MB
// of valid texts sent back to back as fast as it takes them, its resident
// memory sampled throughout, and how long SIGTERM in the middle of the
// flood takes to end it.
//   bench_client_flood [MEGABYTES] [SECONDS_BEFORE_SIGTERM]
#include "bench/benchsupport.h"
#include "tests/support/reservedport.h"
#include "tests/support/sqlfixture.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <thread>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const qint64 megabytes = argc > 1 ? std::atoll(argv[1]) : 200;
    const int beforeTermS = argc > 2 ? std::atoi(argv[2]) : 10;
    QTemporaryDir folder;
    SqlFixture::CreateSqlite(folder.filePath(QStringLiteral("client.db")));
    const ReservedPort reserved;
    QFile ini(folder.filePath(QStringLiteral("sys.ini")));
    ini.open(QIODevice::WriteOnly);
    ini.write("[sys]\nsport=" + QByteArray::number(reserved.port()) + "\ndriver=QSQLITE\nInitial Catalog=client.db\n");
    ini.close();

    QProcess client;
    client.setWorkingDirectory(folder.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder.path());
    env.insert(QStringLiteral("CRELOX_DIR"), folder.filePath(QStringLiteral("encoder")));
    client.setProcessEnvironment(env);
    client.setReadChannel(QProcess::StandardError);
    client.start(QStringLiteral(IFCLIENT_BINARY), {});
    client.waitForStarted();
    const qint64 pid = client.processId();
    QByteArray said;
    QElapsedTimer starting;
    starting.start();
    while (!said.contains("Connected to the database") && starting.elapsed() < 15000 && client.waitForReadyRead(100))
        said += client.readAllStandardError();
    const qint64 startKb = residentKb(pid);
    const int fd = said.contains("Connected to the database") ? connectLoopback(reserved.port()) : -1;
    if (fd < 0) {
        std::printf("the client never listened\n");
        return 1;
    }

    // The flood, from a thread of its own: framed key messages as the
    // server hands them on, back to back, until all are sent or the client
    // is gone.
    QByteArray chunk;
    for (int i = 0; chunk.size() < 1024 * 1024; ++i)
        chunk += Link::Frame("KR|WS1|KC1|G#" + QByteArray::number(i) + "|RN101|GA261213|TI1400|GD261214|DT12:00|").mid(1);
    std::atomic<qint64> sent{0};
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop && sent < megabytes * 1024 * 1024) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            if (p.revents & (POLLERR | POLLHUP))
                break;
            const ssize_t n = ::send(fd, chunk.constData(), size_t(chunk.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN)
                break;
            if (n > 0)
                sent += n;
        }
    });

    qint64 peakKb = startKb;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < beforeTermS * 1000 && sent < megabytes * 1024 * 1024) {
        peakKb = std::max(peakKb, residentKb(pid));
        client.waitForReadyRead(50);
        client.readAllStandardError();
    }
    const double floodSeconds = clock.elapsed() / 1000.0;
    const qint64 sentBeforeTerm = sent;
    QElapsedTimer ending;
    ending.start();
    ::kill(pid_t(pid), SIGTERM);
    while (client.state() != QProcess::NotRunning && ending.elapsed() < 60000) {
        peakKb = std::max(peakKb, residentKb(pid));
        client.waitForFinished(20);
    }
    const double endMs = ending.elapsed();
    stop = true;
    sender.join();
    ::close(fd);
    std::printf("flood: %.1f MB taken in %.1f s (%.1f MB/s); resident memory %lld KB at start, peak %lld KB\n",
                sentBeforeTerm / 1048576.0, floodSeconds, sentBeforeTerm / 1048576.0 / floodSeconds,
                static_cast<long long>(startKb), static_cast<long long>(peakKb));
    std::printf("SIGTERM in the flood: ended after %.0f ms%s\n", endMs,
                client.state() == QProcess::NotRunning ? "" : " (still running after 60 s)");
    return 0;
}
