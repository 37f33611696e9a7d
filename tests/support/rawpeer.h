#pragma once

// A peer of the server's ports on plain blocking sockets, as an attacker
// would be: it connects from any address of 127/8, sends what it likes for
// as long as it likes and reads what comes back. For tests and benchmarks
// that drive the real daemon from another process.

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace RawPeer
{

// A blocking TCP connection from `from` (an address of 127/8) to the port.
inline int Connect(const char *from, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source = {};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    sockaddr_in target = {};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&target), sizeof target) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What the peer sent until it closed, or until `ms` passed.
inline QByteArray ReadUntilClosed(int fd, int ms)
{
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int left = int(ms - clock.elapsed());
        if (left <= 0 || ::poll(&p, 1, left) <= 0)
            return out;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return out;
        out.append(buffer, n);
    }
}

// Sends `head` and then `chunk` again and again (up to `most` bytes) until
// the peer answers or closes; returns the answer.
inline QByteArray SendEndlessly(int fd, const QByteArray &head, const QByteArray &chunk,
                                qint64 most)
{
    ::send(fd, head.constData(), size_t(head.size()), MSG_NOSIGNAL);
    for (qint64 sent = 0; sent < most;) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 10000) <= 0 || (p.revents & (POLLIN | POLLERR | POLLHUP)))
            break;
        const ssize_t n = ::send(fd, chunk.constData(), size_t(chunk.size()), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += n;
    }
    return ReadUntilClosed(fd, 10000);
}

// A GET of /health from this computer's own address: the whole answer.
inline QByteArray Health(quint16 port)
{
    const int fd = Connect("127.0.0.1", port);
    const QByteArray get("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ::send(fd, get.constData(), size_t(get.size()), MSG_NOSIGNAL);
    const QByteArray reply = ReadUntilClosed(fd, 10000);
    ::close(fd);
    return reply;
}

// This process's own descriptors: at least `wanted`, if its hard limit allows.
inline bool RaiseDescriptorLimit(rlim_t wanted)
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min(limit.rlim_max, std::max(limit.rlim_cur, wanted));
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

// Connections held open until it goes.
struct Held {
    QList<int> fds;
    ~Held()
    {
        for (int fd : std::as_const(fds))
            ::close(fd);
    }
};

} // namespace RawPeer
