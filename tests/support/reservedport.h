#pragma once

// A loopback port kept for a program that a test starts. The port is bound
// (not listening) with SO_REUSEADDR for as long as this object lives, so the
// machine gives it to no other socket meanwhile; the program's own listener
// may still bind it, since Qt's listeners and PostgreSQL's set SO_REUSEADDR
// too. (A port probed and given back at once may be taken by anything before
// the program binds it.)

#include <QtGlobal>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

class ReservedPort
{
public:
    ReservedPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), size) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~ReservedPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ReservedPort(const ReservedPort &) = delete;
    ReservedPort &operator=(const ReservedPort &) = delete;

    quint16 port() const { return m_port; }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};
