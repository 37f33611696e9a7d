/*
 * Takes key messages over TCP. The Server subclass turns incoming descriptors into TLS sockets
 * when a TLS configuration is set; acceptPeers filters each pending peer by the allow list and the
 * PeerGuard. A TLS peer must finish its handshake with a certificate naming an allowed host before
 * takePeer attaches a RecordReader, whose records are re-emitted as received together with their
 * peer. The paused flag is shared by setPaused and takePeer, so readers made while paused start
 * paused.
 */
#include "client/core/keymessagelistener.h"

#include "common/allowlist.h"
#include "client/core/clientlogging.h"
#include "common/recordreader.h"
#include "common/dnssd/servicepublisher.h"

#include "common/handontls.h"
#include "common/peerguard.h"

#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>


// A listener whose connections are TLS server sockets when TLS is on: the
// socket must exist before the connection is handed over to Qt.
class KeyMessageListener::Server : public QTcpServer
{
public:
    explicit Server(KeyMessageListener *owner) : QTcpServer(owner), m_owner(owner) {}

protected:
    // Without TLS the base class makes the plain socket. With TLS the QSslSocket gets its
    // configuration before it is queued, so the handshake started in acceptPeers uses it; a
    // descriptor it cannot take is dropped.
    void incomingConnection(qintptr descriptor) override
    {
        if (!m_owner->m_tls) {
            QTcpServer::incomingConnection(descriptor);
            return;
        }
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setSslConfiguration(*m_owner->m_tls);
        addPendingConnection(socket);
    }

private:
    KeyMessageListener *m_owner;
};

KeyMessageListener::KeyMessageListener(const QString &computerName, QObject *parent)
    : QObject(parent), m_computerName(computerName)
{
    m_server = new Server(this);
    m_allow = new AllowList(this);
    m_guard = new PeerGuard(lcIntake(), QStringLiteral("Refused key messages from"), MaxPeers, IdleMs, this);
    m_publisher = new ServicePublisher(this);
    connect(m_server, &QTcpServer::newConnection, this, &KeyMessageListener::acceptPeers);
}

void KeyMessageListener::setAllowed(const QStringList &hosts)
{
    m_allow->set(hosts, hosts.isEmpty());
    m_allowedNames.clear();
    for (const QString &host : hosts) {
        if (QHostAddress(host).isNull() && !host.contains(QLatin1Char('/')))
            m_allowedNames << host;
    }
}

bool KeyMessageListener::certificateNamesAllowedHost(const QSslCertificate &certificate) const
{
    // With no names in the allow list any certificate passes this check; otherwise its common name
    // or a DNS alternative name must equal one of them, ignoring case.
    if (m_allowedNames.isEmpty())
        return true;
    QStringList names = certificate.subjectInfo(QSslCertificate::CommonName);
    names += certificate.subjectAlternativeNames().values(QSsl::DnsEntry);
    for (const QString &name : std::as_const(names)) {
        for (const QString &allowed : m_allowedNames) {
            if (name.compare(allowed, Qt::CaseInsensitive) == 0)
                return true;
        }
    }
    return false;
}

bool KeyMessageListener::allows(const QHostAddress &address) const { return m_allow->allows(address); }

bool KeyMessageListener::isListening() const { return m_server->isListening(); }

quint16 KeyMessageListener::port() const { return m_server->serverPort(); }

void KeyMessageListener::setPaused(bool paused)
{
    m_paused = paused;
    // findChildren searches the whole tree below the server; m_paused also makes peers taken later
    // start paused.
    for (RecordReader *reader : m_server->findChildren<RecordReader *>())
        reader->setPaused(paused);
}

void KeyMessageListener::close()
{
    m_server->close();
    for (QTcpSocket *peer : m_server->findChildren<QTcpSocket *>())
        peer->abort(), peer->deleteLater();
}

bool KeyMessageListener::listen(int port)
{
    // Closing comes first, so a refused or out-of-range port leaves no listener and no peers at
    // all.
    close();
    if (port < 0 || port > 65535)
        return false;
    if (!m_server->listen(QHostAddress::Any, quint16(port))) {
        qCWarning(lcIntake, "Port %d: %s", port, qPrintable(m_server->errorString()));
        return false;
    }
    // The interface server's registry finds this computer by its announcement.
    m_publisher->publish(m_computerName, m_server->serverPort());
    qCInfo(lcIntake, "Listening for key messages on port %d", int(m_server->serverPort()));
    return true;
}

void KeyMessageListener::acceptPeers()
{
    while (QTcpSocket *peer = m_server->nextPendingConnection()) {
        // Anyone else on the network could make the encoder cut keys.
        if (!allows(peer->peerAddress())) {
            m_guard->refuse(peer, QStringLiteral("not in the allow list"));
            continue;
        }
        // A peer the guard turns away is not used further here.
        if (!m_guard->admit(peer))
            continue;
        connect(peer, &QTcpSocket::disconnected, peer, &QObject::deleteLater);
        // What a peer may hold unread here: while the intake is paused the
        // socket stops reading, and the rest waits with the sender.
        peer->setReadBufferSize(PeerReadBuffer);
        // qobject_cast gives null for a plain socket, which is taken at once.
        auto *tls = qobject_cast<QSslSocket *>(peer);
        if (!tls) {
            takePeer(peer);
            continue;
        }
        // Nothing is read as a text before the handshake proved the peer.
        m_guard->watch(tls);
        connect(tls, &QSslSocket::sslErrors, this, [this, tls](const QList<QSslError> &errors) {
            m_guard->refuse(tls, QStringLiteral("its certificate: ") + HandOnTls::Describe(errors));
        });
        connect(tls, &QAbstractSocket::errorOccurred, this, [this, tls](QAbstractSocket::SocketError error) {
            // A peer that hangs up during the handshake is dropped quietly instead of being
            // refused.
            if (error == QAbstractSocket::RemoteHostClosedError) {
                tls->abort();
                tls->deleteLater();
            } else {
                m_guard->refuse(tls, tls->errorString());
            }
        });
        connect(tls, &QSslSocket::encrypted, this, [this, tls] {
            if (!certificateNamesAllowedHost(tls->peerCertificate())) {
                m_guard->refuse(tls, QStringLiteral("its certificate names no allowed host"));
                return;
            }
            takePeer(tls);
        });
        // The handshake starts only after its signals are connected, so no outcome is missed.
        tls->startServerEncryption();
    }
}

void KeyMessageListener::takePeer(QTcpSocket *peer)
{
    // Errors of a peer are silenced (SServerClientError).
    auto *reader = new RecordReader(peer, peer, RecordSplitter::Start::Anywhere,
                                    QStringLiteral("key messages from %1").arg(PeerGuard::AddressText(peer)));
    // The peer goes with each text so a confirmation can go back on the same connection.
    connect(reader, &RecordReader::record, this, [this, peer](const QByteArray &text) { Q_EMIT received(text, peer); });
    reader->setPaused(m_paused);
    m_guard->watch(peer, reader);
}
