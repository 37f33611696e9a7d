// The real daemon under the attacks a peer of the hotel's network could make
// on its ports, driven from this process over loopback, with the service
// unit's descriptor limit: its resident memory at start and after each
// attack, how soon idle connections go, how fast /health answers meanwhile,
// and how soon a dropped HMS link is made again.
//
//   bench_status_attacks [descriptor-limit]   (default 8192, the unit's)
#include "bench/benchsupport.h"
#include "rawpeer.h"
#include "reservedport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>

using namespace RawPeer;

namespace
{

// Sends up to 64 MB from `from` on each of eight connections at once;
// returns how many were answered with `answer`.
int EightEndless(quint16 port, const QByteArray &head, const QByteArray &chunk,
                 const QByteArray &answer)
{
    Held held;
    for (int i = 0; i < 8; ++i)
        held.fds << Connect("127.0.0.2", port);
    int answered = 0;
    for (int fd : std::as_const(held.fds))
        answered += SendEndlessly(fd, head, chunk, 64ll << 20).startsWith(answer) ? 1 : 0;
    return answered;
}

double HealthUs(quint16 port, bool *ok)
{
    QElapsedTimer t;
    t.start();
    *ok = Health(port).startsWith("HTTP/1.1 200");
    return t.nsecsElapsed() / 1000.0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int descriptors = argc > 1 ? std::atoi(argv[1]) : 8192;
    if (!RaiseDescriptorLimit(2200)) {
        std::printf("this process may not have 2,200 descriptors (ulimit -n)\n");
        return 1;
    }
    QTemporaryDir folder;
    ReservedPort statusPort, inboundPort;
    int hmsPort = 0;
    const int hmsListener = listenLoopback(&hmsPort);
    QFile ini(folder.filePath(QStringLiteral("sys.ini")));
    ini.open(QIODevice::WriteOnly);
    ini.write("[sys]\nfserver=127.0.0.1\nfport=" + QByteArray::number(hmsPort) +
              "\nsport=" + QByteArray::number(inboundPort.port()) +
              "\ncport=1058\nconn_type=0\ndatabase=interface.db\nhport=" +
              QByteArray::number(statusPort.port()) + "\n");
    ini.close();
    QProcess init;
    init.setWorkingDirectory(folder.path());
    init.start(QStringLiteral(IFSERVERD_BINARY),
               {QStringLiteral("--config"), ini.fileName(), QStringLiteral("--init-database")});
    init.waitForFinished(30000);

    {
        // One issue computer registered: the health check wants one.
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("setup"));
        db.setDatabaseName(folder.filePath(QStringLiteral("interface.db")));
        db.open();
        QSqlQuery(db).exec(QStringLiteral("insert into workgroup values('1','127.0.0.1','')"));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("setup"));
    QProcess daemon;
    daemon.setWorkingDirectory(folder.path());
    daemon.setStandardErrorFile(folder.filePath(QStringLiteral("journal")));
    daemon.setChildProcessModifier([descriptors] {
        const rlimit limit{rlim_t(descriptors), rlim_t(descriptors)};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    });
    daemon.start(QStringLiteral(IFSERVERD_BINARY),
                 {QStringLiteral("--config"), QStringLiteral("sys.ini")});
    int link = acceptWithin(hmsListener, 15000);
    bool ok = false;
    for (int i = 0; i < 100 && !ok; ++i) {
        HealthUs(statusPort.port(), &ok);
        if (!ok)
            ::usleep(100 * 1000);
    }
    if (link < 0 || !ok) {
        std::printf("the daemon did not come up\n");
        return 1;
    }
    const qint64 pid = daemon.processId();
    std::printf("ifserverd with %d descriptors (the service unit's limit: LimitNOFILE)\n",
                descriptors);
    std::printf("  resident memory at start: %lld KB\n", residentKb(pid));

    const int lines =
        EightEndless(statusPort.port(), "GET /", QByteArray(4096, 'a'), "HTTP/1.1 414");
    std::printf(
        "  8 endless request lines (up to 64 MB each): %d answered 414; resident memory %lld KB\n",
        lines, residentKb(pid));
    const int headers = EightEndless(
        statusPort.port(), "GET /health HTTP/1.1\r\nHost: x\r\nX-Endless: ", QByteArray(4096, 'a'),
        "HTTP/1.1 431");
    std::printf(
        "  8 endless header lines (up to 64 MB each): %d answered 431; resident memory %lld KB\n",
        headers, residentKb(pid));

    // 2,000 silent connections from one address; /health asked meanwhile.
    {
        Held held;
        QElapsedTimer clock;
        clock.start();
        std::vector<qint64> madeMs;
        for (int i = 0; i < 2000; ++i) {
            const int fd = Connect("127.0.0.2", statusPort.port());
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            held.fds << fd;
            madeMs.push_back(clock.elapsed());
        }
        std::vector<double> health;
        int open = int(held.fds.size()), atOnce = 0, answered = 0;
        qint64 longest = 0; // of those that were taken: from made to closed
        std::vector<bool> closed(held.fds.size(), false);
        bool firstPass = true; // what it finds closed was refused at accept
        while (open > 0 && clock.elapsed() < 60000) {
            bool healthy = false;
            health.push_back(HealthUs(statusPort.port(), &healthy));
            answered += healthy ? 1 : 0;
            for (qsizetype i = 0; i < held.fds.size(); ++i) {
                char byte;
                if (closed[size_t(i)] || ::recv(held.fds[i], &byte, 1, 0) < 0)
                    continue;
                closed[size_t(i)] = true;
                --open;
                if (firstPass)
                    ++atOnce;
                else
                    longest = std::max(longest, clock.elapsed() - madeMs[size_t(i)]);
            }
            firstPass = false;
            ::usleep(100 * 1000);
        }
        std::printf("  2000 idle connections from one address: %d refused at accept, the others "
                    "taken and closed "
                    "idle within %lld ms of being made (%d left open); /health answered %d of %zu, "
                    "median %.0f us, "
                    "p99 %.0f us; resident memory %lld KB\n",
                    atOnce, longest, open, answered, health.size(), percentile(health, 0.5),
                    percentile(health, 0.99), residentKb(pid));
    }

    // 1,100 silent connections from 200 addresses over the status port and
    // the inbound listener; then the HMS drops the link.
    {
        Held held;
        for (int i = 0; i < 1100; ++i) {
            const QByteArray from = "127.0.1." + QByteArray::number(1 + i % 200);
            held.fds << Connect(from.constData(), i % 2 ? statusPort.port() : inboundPort.port());
        }
        const qint64 taken = residentKb(pid);
        ::close(link);
        QElapsedTimer clock;
        clock.start();
        link = acceptWithin(hmsListener, 30000);
        std::printf("  1100 idle connections from 200 addresses (status port and inbound "
                    "listener): HMS link %s "
                    "after %lld ms; resident memory %lld KB\n",
                    link >= 0 ? "made again" : "NOT made again", clock.elapsed(), taken);
    }
    std::fflush(stdout);
    ::kill(pid_t(pid), SIGTERM);
    daemon.waitForFinished(15000);
    if (link >= 0)
        ::close(link);
    ::close(hmsListener);
    return 0;
}
