#pragma once

// What the benchmarks that drive a real program share: loopback sockets
// without Qt's event loop, the floor of a stored row (a loopback round trip
// and a committed insert of the same bytes with the same durability), a
// percentile, and a process's resident memory.

#include "common/linkrecord.h"
#include "tests/support/sqlfixture.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlQuery>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

inline int listenLoopback(int *port)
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

// A connection to a loopback port, without Nagle's delay.
inline int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(quint16(port));
    ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline int acceptWithin(int listener, int ms)
{
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0)
        return -1;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline void sendAll(int fd, const QByteArray &bytes)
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

// An issue computer: accepts the pool's connections, counts the texts that
// arrive and confirms each that carries its identity, as the client does
// once it stored it.
class IssueComputer
{
public:
    IssueComputer() : m_listener(listenLoopback(&port))
    {
        m_thread = std::thread([this] {
            std::vector<pollfd> fds{{m_listener, POLLIN, 0}};
            std::vector<QByteArray> buffers{{}};
            while (!m_stop) {
                if (::poll(fds.data(), nfds_t(fds.size()), 50) <= 0)
                    continue;
                for (size_t i = 0; i < fds.size(); ++i) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP)))
                        continue;
                    if (i == 0) {
                        fds.push_back({::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC), POLLIN, 0});
                        buffers.emplace_back();
                        continue;
                    }
                    char chunk[65536];
                    const ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
                    if (n <= 0) {
                        ::close(fds[i].fd);
                        fds[i].fd = -1; // poll skips it
                        continue;
                    }
                    QByteArray &buffer = buffers[i];
                    buffer.append(chunk, n);
                    QByteArray confirmations;
                    qsizetype pos = 0;
                    for (qsizetype etx = buffer.indexOf(Link::ETX); etx >= 0 && etx + 1 < buffer.size();
                         etx = buffer.indexOf(Link::ETX, pos)) {
                        const qsizetype soh = buffer.indexOf('\x01', pos);
                        if (soh >= 0 && soh < etx)
                            confirmations += Link::ACK + buffer.mid(pos, soh - pos) + Link::ETX;
                        pos = etx + 2;
                        ++m_texts;
                    }
                    buffer.remove(0, pos);
                    if (!confirmations.isEmpty())
                        sendAll(fds[i].fd, confirmations);
                    { std::lock_guard<std::mutex> lock(m_mutex); } // no waiter between its check and its wait
                    m_arrived.notify_all();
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
    // Texts received so far (a text sent again counts again).
    qint64 texts() const { return m_texts; }
    // Waits until more than `count` texts have arrived; false after `ms`.
    bool waitBeyond(qint64 count, int ms) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_arrived.wait_for(lock, std::chrono::milliseconds(ms), [this, count] { return m_texts > count; });
    }
    int port = 0;

private:
    int m_listener;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_texts{0};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_arrived;
    std::thread m_thread;
};

inline double percentile(std::vector<double> v, double p)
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
        m_fd = connectLoopback(port);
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

inline qint64 residentKb(qint64 pid)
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

