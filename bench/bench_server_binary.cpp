// The real `ifserver` program, driven from this process over loopback as the
// HMS drives it: once headless, once with its window (offscreen platform).
// In the same run it prints the floor a key request cannot beat: one loopback
// round trip plus one committed insert of the same row bytes with the same
// durability (SQLite, WAL, full sync). Then the pipelined rate and the
// server's resident memory before and after 20,000 key requests.
//
//   bench_server_binary [lone-requests] [pipelined-requests] [headless|window]
#include "linkrecord.h"
#include "sqlfixture.h"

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

int listenLoopback(int *port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), size);
    ::listen(fd, 8);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size);
    *port = ntohs(a.sin_port);
    return fd;
}

int acceptWithin(int listener, int ms)
{
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0)
        return -1;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void sendAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += n;
    }
}

// Reads from the HMS link and counts complete key answers.
class AnswerReader
{
public:
    explicit AnswerReader(int fd) : m_fd(fd) {}
    // Reads until `count` more key answers have arrived; false on time-out.
    bool waitFor(qint64 count, int ms, QByteArray *last = nullptr)
    {
        const qint64 target = m_answers + count;
        QElapsedTimer t;
        t.start();
        while (m_answers < target) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char chunk[65536];
                const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
                if (n <= 0)
                    return false;
                m_buffer.append(chunk, n);
                scan(last);
            }
            if (t.elapsed() > ms)
                return false;
        }
        return true;
    }
    qint64 answers() const { return m_answers; }

private:
    void scan(QByteArray *last)
    {
        qsizetype pos = 0;
        for (;;) {
            const qsizetype ka = m_buffer.indexOf("\x02KA|", pos);
            if (ka < 0) {
                pos = qMax(pos, m_buffer.size() - 3);
                break;
            }
            const qsizetype etx = m_buffer.indexOf(Link::ETX, ka);
            if (etx < 0 || etx + 1 >= m_buffer.size()) {
                pos = ka;
                break;
            }
            if (last)
                *last = m_buffer.mid(ka, etx + 2 - ka);
            ++m_answers;
            pos = etx + 2;
        }
        m_buffer.remove(0, pos);
    }
    int m_fd;
    QByteArray m_buffer;
    qint64 m_answers = 0;
};

// An issue computer: accepts the pool's connections and reads everything.
class IssueComputer
{
public:
    IssueComputer() : m_listener(listenLoopback(&port))
    {
        m_thread = std::thread([this] {
            std::vector<pollfd> fds{{m_listener, POLLIN, 0}};
            while (!m_stop) {
                if (::poll(fds.data(), nfds_t(fds.size()), 50) <= 0)
                    continue;
                for (size_t i = 0; i < fds.size(); ++i) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP)))
                        continue;
                    if (i == 0) {
                        fds.push_back({::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC), POLLIN, 0});
                        continue;
                    }
                    char chunk[65536];
                    if (::recv(fds[i].fd, chunk, sizeof chunk, 0) <= 0) {
                        ::close(fds[i].fd);
                        fds[i].fd = -1; // poll skips it
                    }
                }
            }
            for (const pollfd &p : fds)
                if (p.fd >= 0)
                    ::close(p.fd);
        });
    }
    ~IssueComputer()
    {
        m_stop = true;
        m_thread.join();
    }
    int port = 0;

private:
    int m_listener;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.at(std::min(v.size() - 1, size_t(p * double(v.size()))));
}

// Loopback round trips of a key request's size, to an echo thread.
class RoundTrip
{
public:
    RoundTrip()
    {
        int port = 0;
        m_listener = listenLoopback(&port);
        m_echo = std::thread([this] {
            const int fd = acceptWithin(m_listener, 5000);
            char chunk[4096];
            ssize_t n;
            while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
                sendAll(fd, QByteArray(chunk, n));
            ::close(fd);
        });
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(quint16(port));
        ::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RoundTrip()
    {
        ::close(m_fd);
        m_echo.join();
        ::close(m_listener);
    }
    double onceUs(const QByteArray &frame)
    {
        QElapsedTimer t;
        t.start();
        sendAll(m_fd, frame);
        qsizetype got = 0;
        char chunk[4096];
        while (got < frame.size()) {
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            got += n;
        }
        return t.nsecsElapsed() / 1000.0;
    }

private:
    int m_listener = -1, m_fd = -1;
    std::thread m_echo;
};

// Committed inserts of the row a key request stores, with the same
// durability (WAL, full sync), into a file of their own: the cheapest way to
// commit one row, a prepared insert that commits on its own.
class CommittedInsert
{
public:
    explicit CommittedInsert(const QString &file)
    {
        SqlFixture::CreateSqlite(file);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("floor"));
        db.setDatabaseName(file);
        db.open();
        QSqlQuery q(db);
        q.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
        q.exec(QStringLiteral("PRAGMA synchronous=FULL"));
        m_insert.emplace(db);
        m_insert->prepare(QStringLiteral("insert into servermessage(message,sdatetime,computer) values(?,?,?)"));
    }
    ~CommittedInsert()
    {
        m_insert.reset();
        QSqlDatabase::database(QStringLiteral("floor"), false).close();
        QSqlDatabase::removeDatabase(QStringLiteral("floor"));
    }
    double onceUs(const QByteArray &text)
    {
        QElapsedTimer t;
        t.start();
        m_insert->addBindValue(text);
        m_insert->addBindValue(QDateTime::currentDateTime());
        m_insert->addBindValue(QStringLiteral("127.0.0.1"));
        m_insert->exec();
        return t.nsecsElapsed() / 1000.0;
    }

private:
    std::optional<QSqlQuery> m_insert;
};

qint64 residentKb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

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
