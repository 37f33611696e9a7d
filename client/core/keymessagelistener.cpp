#include "client/core/keymessagelistener.h"

#include "common/allowlist.h"
#include "client/core/clientlogging.h"
#include "common/recordreader.h"
#include "common/dnssd/servicepublisher.h"

#include <QTcpServer>
#include <QTcpSocket>

KeyMessageListener::KeyMessageListener(const QString &computerName, QObject *parent)
    : QObject(parent), m_computerName(computerName)
{
    m_server = new QTcpServer(this);
    m_allow = new AllowList(this);
    m_publisher = new ServicePublisher(this);
    connect(m_server, &QTcpServer::newConnection, this, &KeyMessageListener::acceptPeers);
}

void KeyMessageListener::setAllowed(const QStringList &hosts) { m_allow->set(hosts, hosts.isEmpty()); }

bool KeyMessageListener::allows(const QHostAddress &address) const { return m_allow->allows(address); }

bool KeyMessageListener::isListening() const { return m_server->isListening(); }

quint16 KeyMessageListener::port() const { return m_server->serverPort(); }

void KeyMessageListener::setPaused(bool paused)
{
    m_paused = paused;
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
        if (!allows(peer->peerAddress())) {
            // Anyone else on the network could make the encoder cut keys.
            qCWarning(lcIntake, "Refused key messages from %s: not in the allow list",
                      qPrintable(peer->peerAddress().toString()));
            peer->abort();
            peer->deleteLater();
            continue;
        }
        connect(peer, &QTcpSocket::disconnected, peer, &QObject::deleteLater);
        // What a peer may hold unread here: while the intake is paused the
        // socket stops reading, and the rest waits with the sender.
        peer->setReadBufferSize(PeerReadBuffer);
        // Errors of a peer are silenced (SServerClientError).
        auto *reader = new RecordReader(peer, peer, RecordSplitter::Start::Anywhere,
                                        QStringLiteral("key messages from %1").arg(peer->peerAddress().toString()));
        connect(reader, &RecordReader::record, this,
                [this, peer](const QByteArray &text) { Q_EMIT received(text, peer); });
        reader->setPaused(m_paused);
    }
}
