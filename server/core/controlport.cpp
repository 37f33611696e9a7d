/*
 * Serves the control socket. listen() sets up the QLocalServer, and take() checks each new peer's
 * credentials and the peer limit. A readyRead handler then waits for one newline-terminated
 * request, and serve() passes its args to the handler coroutine and writes one JSON answer line. A
 * peer whose reply asks to follow stays in m_followers and receives each batch given to follow();
 * every other peer is disconnected after its answer. m_peers counts only accepted peers and falls
 * when they disconnect, so refused peers never count against MaxPeers.
 */
#include "server/core/controlport.h"

#include "server/core/corelogging.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Who the peer is, and whether it may use the socket: root, this process's
// own user, or a member of the administrators' group (its primary group or
// one of its process's supplementary groups, as the kernel tells them).
bool Permitted(qintptr fd, QString *who)
{
    // SO_PEERCRED gives the credentials the peer process had when it connected.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return false;
    *who = QStringLiteral("uid %1").arg(peer.uid);
    if (peer.uid == 0 || peer.uid == ::geteuid())
        return true;
    const group *admins = ::getgrnam(ControlPort::AdminGroup);
    if (!admins)
        return false;
    // The peer's primary group matches the administrators' group.
    if (peer.gid == admins->gr_gid)
        return true;
    // The kernel reports the length in bytes, hence the division by sizeof(gid_t) below. When the
    // call fails for any reason, the peer is refused.
    gid_t groups[256];
    length = sizeof groups;
    if (::getsockopt(int(fd), SOL_SOCKET, SO_PEERGROUPS, groups, &length) != 0)
        return false;
    return std::find(groups, groups + length / sizeof(gid_t), admins->gr_gid) !=
           groups + length / sizeof(gid_t);
}
} // namespace

ControlPort::ControlPort(Handler handler, QObject *parent)
    : QObject(parent), m_handler(std::move(handler)),
      m_notice(lcConfig(), QStringLiteral("Refused a connection to the control socket from"))
{
}

ControlPort::~ControlPort() = default;

QString ControlPort::path() const
{
    return m_server ? m_server->fullServerName() : QString();
}

bool ControlPort::listen(const QString &path, QString *error)
{
    // A second listen() deletes the earlier server together with its connection handler.
    delete m_server;
    m_server = new QLocalServer(this);
    // Read and write for the owner and the group: the administrators'.
    m_server->setSocketOptions(QLocalServer::UserAccessOption | QLocalServer::GroupAccessOption);
    m_server->setMaxPendingConnections(MaxPeers);
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo::exists(folder)) {
        QDir().mkpath(folder);
        // The folder is restricted to its owner only when this call creates it; an existing folder
        // keeps its permissions.
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Only one server runs per runtime folder (its lock), so a socket found
    // here is a stale one.
    QLocalServer::removeServer(path);
    if (!m_server->listen(path)) {
        if (error)
            *error = m_server->errorString();
        delete m_server;
        m_server = nullptr;
        return false;
    }
    // One signal may stand for several connections, so all pending ones are taken.
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *peer = m_server->nextPendingConnection())
            take(peer);
    });
    return true;
}

void ControlPort::Send(QLocalSocket *peer, const QJsonValue &line)
{
    peer->write(QJsonDocument(line.toObject()).toJson(QJsonDocument::Compact) + '\n');
}

void ControlPort::take(QLocalSocket *peer)
{
    QString who;
    const bool permitted = Permitted(peer->socketDescriptor(), &who);
    // A refused peer gets one answer line, then is disconnected and deleted once the disconnect
    // completes.
    if (!permitted || m_peers >= MaxPeers) {
        const QString why = permitted
                                ? QStringLiteral("%1 peers are connected already").arg(MaxPeers)
                                : QStringLiteral("it is neither root nor a member of the group %1")
                                      .arg(QLatin1String(AdminGroup));
        m_notice.tell(who, why);
        Send(peer, QJsonObject{{QStringLiteral("ok"), false},
                               {QStringLiteral("text"), QStringLiteral("refused: %1").arg(why)}});
        peer->disconnectFromServer();
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        return;
    }
    ++m_peers;
    // The timer is a child of the peer and goes with it. Its timeout aborts a peer that sent no
    // whole request within IdleMs.
    auto *idle = new QTimer(peer);
    idle->setSingleShot(true);
    idle->start(IdleMs);
    connect(idle, &QTimer::timeout, peer, [peer] { peer->abort(); });
    connect(peer, &QLocalSocket::disconnected, this, [this, peer] {
        --m_peers;
        m_followers.removeOne(peer);
        peer->deleteLater();
    });
    connect(peer, &QLocalSocket::readyRead, this, [this, peer, idle] {
        // A stopped timer marks that the request was already taken; any bytes after it are never
        // read.
        if (!idle->isActive())
            return; // answered already: nothing more is read
        // The peek covers at most MaxRequestBytes + 1 bytes, so a newline is only found within
        // that window. read(end + 1) takes the line together with its newline: a newline at index
        // 10 reads 11 bytes.
        const qsizetype end = peer->peek(MaxRequestBytes + 1).indexOf('\n');
        if (end < 0) {
            // With no newline yet, the peer is refused only once more than MaxRequestBytes are
            // waiting; otherwise it waits for more data.
            if (peer->bytesAvailable() > MaxRequestBytes) {
                Send(peer, QJsonObject{{QStringLiteral("ok"), false},
                                       {QStringLiteral("text"),
                                        QStringLiteral("refused: the request is too long")}});
                peer->disconnectFromServer();
            }
            return;
        }
        idle->stop();
        serve(peer, peer->read(end + 1));
    });
}

QCoro::Task<> ControlPort::serve(QLocalSocket *socket, QByteArray request)
{
    // The guards reveal after the await whether the peer or this port was deleted meanwhile; if
    // so, nothing is sent.
    QPointer<QLocalSocket> peer(socket);
    QPointer<ControlPort> self(this);
    // Invalid JSON, a missing "args" or a non-array all give empty args, and elements that are not
    // strings become empty strings.
    const QJsonArray array =
        QJsonDocument::fromJson(request).object().value(QStringLiteral("args")).toArray();
    QStringList args;
    for (const QJsonValue &arg : array)
        args << arg.toString();
    const Reply reply = co_await m_handler(args);
    if (!self || !peer)
        co_return;
    QJsonObject line{{QStringLiteral("ok"), reply.ok}, {QStringLiteral("text"), reply.text}};
    // The "data" key appears only when the handler set a value.
    if (!reply.data.isUndefined())
        line.insert(QStringLiteral("data"), reply.data);
    Send(peer, line);
    if (reply.ok && reply.follow)
        m_followers << peer;
    else
        peer->disconnectFromServer();
}

void ControlPort::follow(const QStringList &lines)
{
    // Loops over a copy because abort() can emit disconnected at once, and that handler removes
    // the peer from m_followers.
    const QList<QLocalSocket *> followers = m_followers; // one dropped leaves the list
    for (QLocalSocket *peer : followers) {
        // A follower that does not read is dropped, not buffered for ever.
        if (peer->bytesToWrite() > 1024 * 1024) {
            peer->abort();
            continue;
        }
        for (const QString &line : lines)
            Send(peer, QJsonObject{{QStringLiteral("line"), line}});
    }
}
