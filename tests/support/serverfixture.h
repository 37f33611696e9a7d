#pragma once

// Shared helpers of the server tests: a fresh working folder with its own
// sys.ini, and loopback peers that play the HMS and the issue computers.

#include "common/linkrecord.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A working folder of its own for one test; the previous one is restored.
class WorkFolder
{
public:
    WorkFolder() : m_previous(QDir::currentPath()) { QDir::setCurrent(m_dir.path()); }
    ~WorkFolder() { QDir::setCurrent(m_previous); }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }
    // Section [sys] with these keys. The status port stays closed unless
    // the keys name one: its default port may be taken by another program.
    void writeSettings(const QByteArray &keys) const
    {
        writeSettingsAsIs(keys + (keys.contains("hport=") ? QByteArray() : QByteArray("\nhport=0\n")));
    }
    // Section [sys] with exactly these keys (for a test that reads the file back).
    void writeSettingsAsIs(const QByteArray &keys) const
    {
        QFile f(filePath(QStringLiteral("sys.ini")));
        f.open(QIODevice::WriteOnly);
        f.write("[sys]\n" + keys);
    }
    QByteArray read(const QString &name) const
    {
        QFile f(filePath(name));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }

private:
    QTemporaryDir m_dir;
    QString m_previous;
};

// A loopback listener that plays the HMS: it accepts the server's link and
// collects what arrives, with the time of arrival of each read.
class FakeHms : public QObject
{
public:
    FakeHms()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                ++connections;
                m_link = s;
                connect(s, &QTcpSocket::readyRead, this, [this, s] { received += s->readAll(); });
            }
        });
    }
    int port() const { return m_server.serverPort(); }
    QTcpSocket *link() const { return m_link; }
    bool waitForLink(int ms = 5000)
    {
        return QTest::qWaitFor(
            [this] { return m_link && m_link->state() == QAbstractSocket::ConnectedState; }, ms);
    }
    // Also until the server's end of the link knows it is connected: what it
    // sends before that is lost, as on a link that is down.
    template <typename Core>
    bool waitForLinkOf(const Core &core, int ms = 5000)
    {
        return waitForLink(ms) && QTest::qWaitFor([&core] { return core.isHmsLinkUp(); }, ms);
    }
    void send(const QByteArray &bytes)
    {
        m_link->write(bytes);
        m_link->flush();
    }
    void close() { m_server.close(); }
    // Splits what arrived into framed records and lone control bytes.
    QByteArrayList units() const;

    QByteArray received;
    int connections = 0;

private:
    QTcpServer m_server;
    QTcpSocket *m_link = nullptr;
};

inline QByteArrayList FakeHms::units() const
{
    QByteArrayList out;
    qsizetype i = 0;
    while (i < received.size()) {
        if (received.at(i) == Link::STX) {
            const qsizetype etx = received.indexOf(Link::ETX, i);
            if (etx < 0 || etx + 1 >= received.size())
                break;
            out << received.mid(i, etx + 2 - i);
            i = etx + 2;
        } else {
            out << received.mid(i, 1);
            ++i;
        }
    }
    return out;
}

// A loopback listener that plays an issue computer: it collects what the
// server's pool sends, confirms each text as the client does (unless told
// not to), and can drop its connections or stop accepting. `received` holds
// each text once without its identity (text, ETX, check byte); `raw` holds the bytes as they came.
class FakeIssueComputer : public QObject
{
public:
    explicit FakeIssueComputer(quint16 port = 0, const QHostAddress &address = QHostAddress::LocalHost)
        : m_address(address)
    {
        listen(port);
    }
    bool listen(quint16 port)
    {
        const bool ok = m_server.listen(m_address, port);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                ++connections;
                m_peers << s;
                connect(s, &QTcpSocket::readyRead, this, [this, s] { read(s); });
            }
        });
        return ok;
    }
    int port() const { return m_server.serverPort(); }
    void dropConnections()
    {
        for (QTcpSocket *s : std::as_const(m_peers))
            s->close();
        m_peers.clear();
    }
    void stop()
    {
        dropConnections();
        m_server.close();
    }
    void pauseAccepting() { m_server.pauseAccepting(); }
    // Sends on the newest connection (the peer answers).
    void reply(const QByteArray &bytes)
    {
        if (!m_peers.isEmpty()) {
            m_peers.last()->write(bytes);
            m_peers.last()->flush();
        }
    }
    void resumeAccepting() { m_server.resumeAccepting(); }
    // Accepts from now on on a listening socket made elsewhere.
    bool adopt(qintptr listeningSocket)
    {
        m_server.close();
        if (!m_server.setSocketDescriptor(listeningSocket))
            return false;
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                ++connections;
                m_peers << s;
                connect(s, &QTcpSocket::readyRead, this, [this, s] { read(s); });
            }
        });
        return true;
    }

    QByteArray received;
    QByteArray raw;
    QList<qint64> ids;  // the identities received, in order, each once
    int repeats = 0;    // texts that came again
    bool confirms = true;
    int connections = 0;

private:
    void read(QTcpSocket *s)
    {
        const QByteArray bytes = s->readAll();
        raw += bytes;
        QByteArray &buffer = m_buffers[s];
        buffer += bytes;
        for (qsizetype etx = buffer.indexOf(Link::ETX); etx >= 0 && etx + 1 < buffer.size();
             etx = buffer.indexOf(Link::ETX)) {
            QByteArray record = buffer.left(etx + 2);
            buffer.remove(0, etx + 2);
            const qsizetype soh = record.indexOf('\x01');
            if (soh <= 0) {
                received += record; // a bare text
                continue;
            }
            const qint64 id = record.left(soh).toLongLong();
            if (confirms)
                s->write(Link::ACK + QByteArray::number(id) + Link::ETX);
            if (ids.contains(id)) {
                ++repeats;
                continue;
            }
            ids << id;
            received += record.mid(soh + 1);
        }
    }
    QHash<QTcpSocket *, QByteArray> m_buffers;

public:

private:
    QHostAddress m_address;
    QTcpServer m_server;
    QList<QTcpSocket *> m_peers;
};

// A loopback listener whose accept queue is kept full: the kernel drops new
// connection requests, so a connect to it stays under way (the connecting
// side retries about a second later) until `release()` makes room. Then
// `computer` accepts and collects as usual.
class SlowListener
{
public:
    SlowListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), size) != 0 || ::listen(m_fd, 0) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_filler.connectToHost(QHostAddress::LocalHost, m_port); // takes the one place in the queue
        m_filler.waitForConnected(5000);
    }
    ~SlowListener()
    {
        if (!m_released && m_fd >= 0)
            ::close(m_fd);
    }
    int port() const { return m_port; }
    bool release(FakeIssueComputer &computer)
    {
        m_released = computer.adopt(m_fd);
        return m_released;
    }

private:
    int m_fd = -1;
    int m_port = 0;
    bool m_released = false;
    QTcpSocket m_filler;
};
