#pragma once

#include <QHostAddress>
#include <QObject>
#include <QSslConfiguration>
#include <QStringList>
#include <optional>

class AllowList;
class PeerGuard;
class QTcpServer;
class QTcpSocket;
class ServicePublisher;

// Where the interface server's key messages arrive: a TCP listener that takes
// peers from its allow list only, cuts what they send into texts and
// announces this computer over DNS-SD while it listens.
class KeyMessageListener : public QObject
{
    Q_OBJECT
public:
    // Bytes read ahead from one peer: a flood waits in the sender's
    // connection, not in this program's memory.
    static constexpr qint64 PeerReadBuffer = 16 * 1024;
    // Peers at once (the site's server, its standby and a few more), and how
    // long one may stay silent or hold part of a text (or its handshake).
    static constexpr int MaxPeers = 16;
    static constexpr int IdleMs = 60 * 1000;

    explicit KeyMessageListener(const QString &computerName, QObject *parent = nullptr);

    // Who may send: the hosts named, or with none this computer only.
    void setAllowed(const QStringList &hosts);
    // TLS (see HandOnTls): a peer is taken only once its handshake showed a
    // client certificate of the site's CA (naming one of the allowed hosts,
    // when the allow list names hosts by name); a plain peer is refused
    // before anything it sends is read as a text. None: plain TCP.
    void setTls(const std::optional<QSslConfiguration> &config) { m_tls = config; }
    bool allows(const QHostAddress &address) const;

    // (Re)opens the listener on `port` (0: any free port), closing the old
    // one and its peers first. False when the port cannot be had.
    bool listen(int port);
    bool isListening() const;
    // Stops reading the peers (what they send waits in their connections),
    // or reads them again.
    void setPaused(bool paused);
    quint16 port() const;
    void close();
    // The peers' limits (tests make them small).
    PeerGuard *guard() const { return m_guard; }

Q_SIGNALS:
    // One text from an allowed peer, as received, and the peer's connection
    // (for the confirmation of a text that carries its identity).
    void received(const QByteArray &text, QTcpSocket *peer);

private:
    class Server;
    void acceptPeers();
    // An allowed peer, its handshake done where TLS is on: its texts are read.
    void takePeer(QTcpSocket *peer);
    bool certificateNamesAllowedHost(const QSslCertificate &certificate) const;

    QString m_computerName;
    Server *m_server;
    AllowList *m_allow;
    PeerGuard *m_guard;
    ServicePublisher *m_publisher;
    bool m_paused = false;
    std::optional<QSslConfiguration> m_tls;
    QStringList m_allowedNames; // the allow list's host names (not addresses)
};
