// The real `ifserver` program, driven from this process over loopback as the
// HMS drives it: once headless, once with its window (offscreen platform).
// In the same run it prints the floor a key request cannot beat: one loopback
// round trip plus one committed insert of the same row bytes with the same
// durability (SQLite, WAL, full sync). Then the pipelined rate and the
// server's resident memory before and after 20,000 key requests.
//
//   bench_server_binary [lone-requests] [pipelined-requests] [headless|window]
#include "bench/benchsupport.h"
#include "common/linkrecord.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <optional>
#include <thread>
#include <unistd.h>

namespace {

QByteArray keyRequest(qint64 n)
{
    return Link::Frame("KR|WS1|KC1|G#" + QByteArray::number(n) + "|RN101|GA261213|TI1400|GD261214|DT12:00|");
}

void run(const char *mode, bool headless, int lone, int pipelined)
{
    QTemporaryDir folder;
    const QString db = folder.filePath(QStringLiteral("interface.db"));
    SqlFixture::CreateSqlite(db);
    {
        QSqlDatabase c = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("setup"));
        c.setDatabaseName(db);
        c.open();
        QSqlQuery(c).exec(QStringLiteral("insert into workgroup values('1','127.0.0.1','')"));
        c.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("setup"));

    IssueComputer computer;
    int hmsPort = 0;
    const int hmsListener = listenLoopback(&hmsPort);
    QFile ini(folder.filePath(QStringLiteral("sys.ini")));
    ini.open(QIODevice::WriteOnly);
    ini.write("[sys]\nfserver=127.0.0.1\nfport=" + QByteArray::number(hmsPort) + "\ncport=" +
              QByteArray::number(computer.port) + "\nsport=0\nconn_type=0\ndatabase=interface.db\n");
    ini.close();

    QProcess server;
    server.setWorkingDirectory(folder.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    if (!headless)
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("ifserver.dispatch.info=false"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder.path());
    server.setProcessEnvironment(env);
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QStringLiteral(IFSERVER_BINARY), headless ? QStringList{QStringLiteral("--headless")} : QStringList{});
    server.waitForStarted();
    const int link = acceptWithin(hmsListener, 15000);
    if (link < 0) {
        std::printf("%s: the server never connected\n", mode);
        return;
    }
    AnswerReader reader(link);
    // Ready once a key request is answered OK (start-up waits about 4 s).
    QByteArray answer;
    for (int i = 0; i < 100 && !answer.contains("ASOK"); ++i) {
        sendAll(link, keyRequest(0));
        reader.waitFor(1, 1000, &answer);
        if (!answer.contains("ASOK"))
            ::usleep(200 * 1000);
    }

    // One key request, one committed insert, one round trip, in turn: the
    // disk's and the machine's drift touches all three alike.
    std::vector<double> times, inserts, roundTrips;
    {
        RoundTrip echo;
        CommittedInsert floor(folder.filePath(QStringLiteral("floor.db")));
        for (int i = 1; i <= lone; ++i) {
            QElapsedTimer t;
            t.start();
            sendAll(link, keyRequest(i));
            reader.waitFor(1, 10000);
            times.push_back(t.nsecsElapsed() / 1000.0);
            inserts.push_back(floor.onceUs(Link::TrimControls(keyRequest(i))));
            roundTrips.push_back(echo.onceUs(keyRequest(i)));
        }
    }
    ::usleep(1500 * 1000);
    const qint64 rssBefore = residentKb(server.processId());


    // Pipelined: the HMS sends without waiting, answers are read as they come.
    // Twice: from the start (the status memo fills up to its cap of 10,000
    // lines meanwhile), then once more in the steady state.
    const auto pipeline = [&](qint64 first, double *seconds) {
        QElapsedTimer t;
        t.start();
        std::thread sender([link, pipelined, first] {
            QByteArray chunk;
            for (qint64 i = 0; i < pipelined; ++i) {
                chunk += keyRequest(first + i);
                if (chunk.size() > 8192 || i + 1 == pipelined) {
                    sendAll(link, chunk);
                    chunk.clear();
                }
            }
        });
        const bool all = reader.waitFor(pipelined, 120000);
        *seconds = t.nsecsElapsed() / 1e9;
        sender.join();
        ::usleep(1500 * 1000); // as a server between bursts
        return all;
    };
    double seconds = 0, steadySeconds = 0;
    const bool all = pipeline(100000, &seconds);
    const qint64 rssAfter = residentKb(server.processId());
    const bool steadyAll = pipeline(200000, &steadySeconds);
    const qint64 rssSteady = residentKb(server.processId());

    const double roundTrip = percentile(roundTrips, 0.5);
    const double insert = percentile(inserts, 0.5);
    const double median = percentile(times, 0.5);
    std::printf("%s:\n", mode);
    std::printf("  lone key request: median %.0f us, p99 %.0f us (%d requests)\n", median, percentile(times, 0.99), lone);
    std::printf("  floor: loopback round trip %.0f us + committed insert %.0f us = %.0f us\n", roundTrip, insert,
                roundTrip + insert);
    std::printf("  lone median / floor: %.2f\n", median / (roundTrip + insert));
    std::printf("  pipelined: %d key requests in %.2f s = %.0f per second%s\n", pipelined, seconds,
                pipelined / seconds, all ? "" : " (not all answered in time)");
    std::printf("  resident memory: %lld KB before, %lld KB after %d key requests: growth %lld KB\n",
                static_cast<long long>(rssBefore), static_cast<long long>(rssAfter), pipelined,
                static_cast<long long>(rssAfter - rssBefore));
    std::printf("  steady state: %d more key requests in %.2f s%s, growth %lld KB\n", pipelined, steadySeconds,
                steadyAll ? "" : " (not all answered in time)", static_cast<long long>(rssSteady - rssAfter));
    std::fflush(stdout);

    ::kill(pid_t(server.processId()), SIGTERM);
    server.waitForFinished(15000);
    ::close(link);
    ::close(hmsListener);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int lone = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int pipelined = argc > 2 ? std::atoi(argv[2]) : 20000;
    const QByteArray only = argc > 3 ? QByteArray(argv[3]) : QByteArray();
    if (only != "window")
        run("headless", true, lone, pipelined);
    if (only != "headless")
        run("with its window (offscreen platform)", false, lone, pipelined);
    return 0;
}
