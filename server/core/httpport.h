#pragma once

#include "common/refusalnotice.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <functional>

class AllowList;
class QSocketNotifier;
class QTimer;
struct MHD_Connection;
struct MHD_Daemon;

// A small HTTP server with limits, for the status port: libmicrohttpd parses
// the requests and holds each connection's bytes in a pool of fixed size,
// run from this thread's event loop (no thread of its own). A peer not
// allowed, or over the connection caps, is closed at accept before anything
// of it is read; a request line over 8 KB gets 414, headers over 16 KB in all
// 431, any method but GET and HEAD 405 and a request with a body 413, each
// with the connection closed; a connection idle for 10 s is closed.
class HttpPort : public QObject
{
public:
    struct Limits {
        int connections = 64; // at once, over all addresses listened on
        int perAddress = 8;   // at once from one peer address
        int idleSeconds = 10;
        int requestLine = 8 * 1024;
        int headers = 16 * 1024; // all header lines together
    };
    struct Response {
        int status = 200;
        QByteArray contentType, body;
    };
    // Answers a GET (or HEAD: the same without its body) of `path`.
    using Handler = std::function<Response(const QByteArray &path)>;

    HttpPort(Handler handler, const QLoggingCategory &category, QObject *parent = nullptr);
    ~HttpPort() override;

    // Listens on `port` (0: any free one) of each address, the same port on
    // all; an address that cannot be had fails the whole unless `optional`
    // says it may be missing (IPv6 loopback on a machine without IPv6).
    // `allow` decides which peers are taken. False with the reason.
    bool listen(const QList<QHostAddress> &addresses, quint16 port, const AllowList *allow,
                const QList<QHostAddress> &optional, QString *error);
    void close();
    quint16 port() const { return m_port; }
    int connections() const { return m_open; }
    void setLimits(const Limits &limits) { m_limits = limits; }

private:
    struct Listener {
        MHD_Daemon *daemon = nullptr;
        QSocketNotifier *ready = nullptr;
    };

    struct Callbacks; // libmicrohttpd's, in the source file

    // Runs the daemons' work that is due and arms the timer for the next.
    void run();

    Handler m_handler;
    const QLoggingCategory &m_category;
    RefusalNotice m_notice;
    Limits m_limits;
    const AllowList *m_allow = nullptr;
    QList<Listener> m_listeners;
    QTimer *m_due;
    quint16 m_port = 0;
    int m_open = 0;                   // connections taken
    QHash<QString, int> m_perAddress; // connections taken, per peer address
};
