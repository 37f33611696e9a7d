/*
 * Serves HTTP GET and HEAD requests through libmicrohttpd, driven from the Qt event loop rather
 * than by a thread of the library. listen() opens a non-blocking listening socket for each address
 * and hands it to its own daemon in epoll mode. A QSocketNotifier on that daemon's epoll
 * descriptor, together with the single-shot timer m_due, calls run(), which lets each daemon do
 * its pending work and re-arms the timer for the earliest timeout. The Callbacks admit peers by
 * allow list and open-connection counts, which notify() keeps, refuse oversized or unsupported
 * requests, and pass the rest to m_handler. close() tears all of this down; listen() calls it
 * first, so each listen() starts from nothing.
 */
#include "server/core/httpport.h"

#include "common/allowlist.h"

#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// What one connection may hold: its request line and headers with room to
// spare (the limits above are checked on what arrived), and the answer's
// header lines. Anything larger fills it and is refused by the library with
// 414 or 431 before the request is complete.
constexpr size_t PoolBytes = 64 * 1024;
// The length of the kernel's queue of connections not yet accepted, passed to listen().
constexpr int Backlog = 128;
// The library's own cap, a backstop above ours: at its cap it stops
// accepting, and the peers over it would wait in the backlog instead of
// being refused (and told) by ours.
constexpr int LibraryMargin = 16;

QString AddressText(const sockaddr *address)
{
    const QHostAddress host(address);
    bool v4 = false;
    const quint32 ipv4 = host.toIPv4Address(&v4);
    return v4 ? QHostAddress(ipv4).toString() : host.toString();
}

// A socket listening on `address`:`port`, or -1 with errno set.
int ListeningSocket(const QHostAddress &address, quint16 port)
{
    // Any is served by a single IPv6 socket.
    const bool v6 =
        address.protocol() == QAbstractSocket::IPv6Protocol || address == QHostAddress::Any;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // SO_REUSEADDR lets a restarted server bind the port while connections of the previous one
    // linger in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
        // Any: both families on one socket; an IPv6 address: that one alone.
        const int only = address == QHostAddress::Any ? 0 : 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        // For Any the address bytes stay zeroed, which is the IPv6 unspecified address.
        const Q_IPV6ADDR bytes =
            address == QHostAddress::Any ? Q_IPV6ADDR{} : address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
        length = sizeof *in6;
    } else {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof *in4;
    }
    if (::bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 ||
        ::listen(fd, Backlog) != 0) {
        // errno is saved across close() so the caller's strerror reports the bind or listen
        // failure rather than anything close() sets.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The port actually bound, which is how a requested port 0 learns the kernel's choice; 0 when
// getsockname fails.
quint16 BoundPort(int fd)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return 0;
    return storage.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
}

// The bytes of a request's values of one kind, as they came on the wire
// ("name: value" and its line end; "name=value" and its separator).
qsizetype ValueBytes(MHD_Connection *connection, MHD_ValueKind kind, qsizetype perValue)
{
    // The running total and the per-value overhead travel to the capture-less C callback through
    // its void pointer.
    struct Sum {
        qsizetype bytes, perValue;
    } sum{0, perValue};
    MHD_get_connection_values(
        connection, kind,
        [](void *cls, MHD_ValueKind, const char *key, const char *value) -> MHD_Result {
            auto *s = static_cast<Sum *>(cls);
            // A value that is null counts as empty. Example: header "Host: a" with perValue 4
            // gives 4+1+4 = 9 bytes for ": " and CRLF; argument "a=b" with perValue 2 gives 1+1+2
            // = 4 for "=" and "&".
            s->bytes += qsizetype(std::strlen(key)) + (value ? qsizetype(std::strlen(value)) : 0) +
                        s->perValue;
            return MHD_YES;
        },
        &sum);
    return sum.bytes;
}

// The library copies the body, so the Response may be a temporary. The response is released right
// after queuing because the queued connection holds its own reference. A false return becomes
// MHD_NO in answer(), and the library then closes the connection.
bool Queue(MHD_Connection *connection, const HttpPort::Response &response, bool close,
           const char *allow = nullptr)
{
    MHD_Response *answer = MHD_create_response_from_buffer(
        size_t(response.body.size()), const_cast<char *>(response.body.constData()),
        MHD_RESPMEM_MUST_COPY);
    if (!answer)
        return false;
    if (!response.contentType.isEmpty())
        MHD_add_response_header(answer, MHD_HTTP_HEADER_CONTENT_TYPE,
                                response.contentType.constData());
    if (allow)
        MHD_add_response_header(answer, MHD_HTTP_HEADER_ALLOW, allow);
    if (close)
        MHD_add_response_header(answer, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(connection, unsigned(response.status), answer);
    MHD_destroy_response(answer);
    return queued == MHD_YES;
}

// Refusals are short plain-text bodies that end with a line feed.
HttpPort::Response Refusal(int status, const char *text)
{
    return {status, QByteArrayLiteral("text/plain; charset=utf-8"), QByteArray(text) + '\n'};
}
} // namespace

struct HttpPort::Callbacks {
    // A peer is taken only when allowed and within the caps; otherwise it is
    // closed before anything of it is read.
    static MHD_Result admit(void *cls, const sockaddr *address, socklen_t)
    {
        // Checks run in order: allow list, then the total cap, then the per-address cap. Without
        // an allow list every peer is refused. The counts are those notify() keeps.
        auto *self = static_cast<HttpPort *>(cls);
        const QString text = AddressText(address);
        QString why;
        if (!self->m_allow || !self->m_allow->allows(QHostAddress(address)))
            why = QStringLiteral("it is not allowed (setting hallow)");
        else if (self->m_open >= self->m_limits.connections)
            why = QStringLiteral("%1 connections are open already, the most it takes")
                      .arg(self->m_limits.connections);
        else if (self->m_perAddress.value(text) >= self->m_limits.perAddress)
            why = QStringLiteral(
                      "the address has %1 connections open already, the most one address may have")
                      .arg(self->m_limits.perAddress);
        if (why.isEmpty())
            return MHD_YES;
        self->m_notice.tell(text, why);
        return MHD_NO;
    }

    static void notify(void *cls, MHD_Connection *connection, void **context,
                       MHD_ConnectionNotificationCode code)
    {
        auto *self = static_cast<HttpPort *>(cls);
        // The peer's address is kept as the connection's context so that the completion notice
        // decrements the same key it incremented here. It is allocated here and freed at
        // completion.
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo *info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            auto *address =
                new QString(info && info->client_addr ? AddressText(info->client_addr) : QString());
            *context = address;
            ++self->m_open;
            ++self->m_perAddress[*address];
            return;
        }
        auto *address = static_cast<QString *>(*context);
        // A context that is still null means nothing was counted for this connection, so nothing
        // is undone.
        if (!address)
            return;
        --self->m_open;
        // An address whose count drops to zero leaves the map, so the map does not keep an entry
        // for every address ever seen.
        if (--self->m_perAddress[*address] <= 0)
            self->m_perAddress.remove(*address);
        delete address;
        *context = nullptr;
    }

    static MHD_Result answer(void *cls, MHD_Connection *connection, const char *url,
                             const char *method, const char *version, const char *, size_t *,
                             void **request)
    {
        auto *self = static_cast<HttpPort *>(cls);
        // A request without a body is answered on the second call, once the
        // library has all of it; answered at once, its connection would not
        // be kept for the next request.
        static int whole = 0;
        if (*request == &whole)
            return Queue(connection, self->m_handler(QByteArray(url)), false) ? MHD_YES : MHD_NO;
        const Limits &limits = self->m_limits;
        // Method, URL and version plus 4 bytes for the two spaces and CRLF, plus each query
        // argument with 2 bytes. For example, "GET /s HTTP/1.1" is 3+2+8+4 = 17 bytes.
        const qsizetype line =
            qsizetype(std::strlen(method) + std::strlen(url) + std::strlen(version)) + 4 +
            ValueBytes(connection, MHD_GET_ARGUMENT_KIND, 2);
        if (line > limits.requestLine)
            return Queue(connection, Refusal(MHD_HTTP_URI_TOO_LONG, "Request line too long"), true)
                       ? MHD_YES
                       : MHD_NO;
        if (ValueBytes(connection, MHD_HEADER_KIND, 4) > limits.headers)
            return Queue(connection,
                         Refusal(MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE, "Headers too large"),
                         true)
                       ? MHD_YES
                       : MHD_NO;
        const bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
        if (!head && std::strcmp(method, MHD_HTTP_METHOD_GET) != 0)
            return Queue(connection,
                         Refusal(MHD_HTTP_METHOD_NOT_ALLOWED, "Only GET and HEAD are served"), true,
                         "GET, HEAD")
                       ? MHD_YES
                       : MHD_NO;
        const char *length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                         MHD_HTTP_HEADER_CONTENT_LENGTH);
        // A body is any Content-Length other than "0", or any Transfer-Encoding header.
        const bool body = (length && std::strcmp(length, "0") != 0) ||
                          MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                      MHD_HTTP_HEADER_TRANSFER_ENCODING);
        if (body)
            return Queue(connection,
                         Refusal(MHD_HTTP_CONTENT_TOO_LARGE, "A request with a body is not served"),
                         true)
                       ? MHD_YES
                       : MHD_NO;
        *request = &whole;
        // Nothing is queued yet: the library calls again with the marker set, and that call
        // answers.
        return MHD_YES;
    }

    // Library messages are cut to 511 characters, stripped of their line end and logged at debug
    // level in the port's category.
    static void log(void *cls, const char *format, va_list arguments)
    {
        auto *self = static_cast<HttpPort *>(cls);
        char text[512];
        std::vsnprintf(text, sizeof text, format, arguments);
        qCDebug(self->m_category, "%s", QByteArray(text).trimmed().constData());
    }
};

HttpPort::HttpPort(Handler handler, const QLoggingCategory &category, QObject *parent)
    : QObject(parent), m_handler(std::move(handler)), m_category(category),
      m_notice(category, QStringLiteral("Refused a connection to the status port from")),
      m_due(new QTimer(this))
{
    // Single-shot, because run() re-arms the timer each time from the daemons' current timeouts.
    m_due->setSingleShot(true);
    connect(m_due, &QTimer::timeout, this, &HttpPort::run);
}

HttpPort::~HttpPort()
{
    close();
}

void HttpPort::close()
{
    m_due->stop();
    for (Listener &listener : m_listeners) {
        // The notifier goes before its daemon, so it never watches an epoll descriptor that the
        // daemon has already closed.
        delete listener.ready;
        MHD_stop_daemon(listener.daemon); // closes its connections and its listening socket
    }
    m_listeners.clear();
    // Resetting the port lets the next listen() use the port it is given, rather than the one
    // learned here.
    m_port = 0;
}

bool HttpPort::listen(const QList<QHostAddress> &addresses, quint16 port, const AllowList *allow,
                      const QList<QHostAddress> &optional, QString *error)
{
    close();
    m_allow = allow;
    for (const QHostAddress &address : addresses) {
        // After the first socket is bound, later addresses reuse its port. With a requested port
        // 0, every address therefore gets the same kernel-chosen port.
        const int fd = ListeningSocket(address, m_port ? m_port : port);
        if (fd < 0) {
            // An optional address that cannot be bound is skipped; any other failure closes
            // everything already opened.
            if (optional.contains(address))
                continue;
            if (error)
                *error = QStringLiteral("%1 (%2)").arg(
                    address.toString(), QString::fromLocal8Bit(std::strerror(errno)));
            close();
            return false;
        }
        const bool v6 =
            address.protocol() == QAbstractSocket::IPv6Protocol || address == QHostAddress::Any;
        // In epoll mode without an internal thread, the library does work only when run() calls
        // it. Its connection cap sits LibraryMargin above ours, so our admit() refuses excess
        // peers before the library would stop accepting.
        MHD_Daemon *daemon = MHD_start_daemon(
            MHD_USE_EPOLL | MHD_USE_ERROR_LOG | (v6 ? MHD_USE_IPv6 : 0), 0, &Callbacks::admit, this,
            &Callbacks::answer, this, MHD_OPTION_EXTERNAL_LOGGER, &Callbacks::log, this,
            MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT,
            unsigned(m_limits.connections + LibraryMargin), MHD_OPTION_CONNECTION_TIMEOUT,
            unsigned(m_limits.idleSeconds), MHD_OPTION_CONNECTION_MEMORY_LIMIT, PoolBytes,
            MHD_OPTION_NOTIFY_CONNECTION, &Callbacks::notify, this, MHD_OPTION_END);
        if (!daemon) {
            if (error)
                *error =
                    QStringLiteral("%1 (the HTTP library did not start)").arg(address.toString());
            close();
            return false;
        }
        if (!m_port)
            m_port = BoundPort(fd);
        // The epoll descriptor turns readable whenever any socket of this daemon has work for
        // run().
        const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
        auto *ready = new QSocketNotifier(info->epoll_fd, QSocketNotifier::Read, this);
        connect(ready, &QSocketNotifier::activated, this, &HttpPort::run);
        m_listeners.append({daemon, ready});
    }
    // Reached when every address was optional and none could be bound.
    if (m_listeners.isEmpty()) {
        if (error)
            *error = QStringLiteral("no address could be had");
        return false;
    }
    // A first run arms the timer for whatever the new daemons already wait on.
    run();
    return true;
}

void HttpPort::run()
{
    // Each daemon does its pending work once. The smallest timeout among those that report one
    // decides when run() comes again.
    MHD_UNSIGNED_LONG_LONG next = 0;
    bool due = false;
    for (const Listener &listener : std::as_const(m_listeners)) {
        MHD_run(listener.daemon);
        MHD_UNSIGNED_LONG_LONG ms = 0;
        if (MHD_get_timeout(listener.daemon, &ms) == MHD_YES) {
            // For example, timeouts of 3000 and 1200 ms leave next at 1200.
            next = due ? std::min(next, ms) : ms;
            due = true;
        }
    }
    // The wait is capped at 60 s. With no timeout reported the timer stops, and only socket
    // activity through the notifiers calls run() again.
    if (due)
        m_due->start(int(std::min<MHD_UNSIGNED_LONG_LONG>(next, 60 * 1000)));
    else
        m_due->stop();
}
