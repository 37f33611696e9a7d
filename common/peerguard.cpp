/*
 * Limits how many sockets a server keeps and closes those that stall. admit() is asked before a
 * socket is taken on. watch() counts the socket once and arms an idle timer on it: first for the
 * handshake, with no reader, then again with a RecordReader to judge its records. Every refusal or
 * closing is passed to m_notice with the peer's address.
 */
#include "common/peerguard.h"

#include "common/recordreader.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace
{
// This property marks a socket as already counted, so watching it twice counts it once.
const char *const Counted = "peerGuardCounted";
} // namespace

PeerGuard::PeerGuard(const QLoggingCategory &category, QString refused, int maxPeers, int idleMs,
                     QObject *parent)
    : QObject(parent), m_notice(category, std::move(refused)), m_maxPeers(maxPeers),
      m_idleMs(idleMs)
{
}

QString PeerGuard::AddressText(QTcpSocket *peer)
{
    bool v4 = false;
    const quint32 ipv4 = peer->peerAddress().toIPv4Address(&v4);
    // An IPv4-mapped IPv6 address is shown in its dotted IPv4 form.
    return v4 ? QHostAddress(ipv4).toString() : peer->peerAddress().toString();
}

void PeerGuard::refuse(QTcpSocket *peer, const QString &why)
{
    m_notice.tell(AddressText(peer), why);
    peer->abort();
    peer->deleteLater();
}

bool PeerGuard::admit(QTcpSocket *peer)
{
    // m_peers grows only in watch(), so a socket that is admitted but never watched is not
    // counted.
    if (m_peers < m_maxPeers)
        return true;
    refuse(peer,
           QStringLiteral("%1 peers are connected already, the most it takes").arg(m_maxPeers));
    return false;
}

void PeerGuard::watch(QTcpSocket *peer, RecordReader *reader)
{
    if (!peer->property(Counted).toBool()) {
        peer->setProperty(Counted, true);
        ++m_peers;
        QPointer<PeerGuard> self(this);
        // The count drops when the socket is destroyed, whatever brought it down.
        connect(peer, &QObject::destroyed, this, [self] {
            if (self)
                --self->m_peers;
        });
    }
    auto *idle =
        peer->findChild<QTimer *>(QStringLiteral("peerGuardIdle"), Qt::FindDirectChildrenOnly);
    if (!idle) {
        idle = new QTimer(peer);
        idle->setObjectName(QStringLiteral("peerGuardIdle"));
        idle->setSingleShot(true);
    }
    // This drops the guard's earlier timeout handlers, such as the handshake one, before the timer
    // is armed for the new role.
    idle->disconnect(this);
    idle->start(m_idleMs);
    const QString address = AddressText(peer);
    if (!reader) {
        // Its handshake must end in time.
        connect(idle, &QTimer::timeout, this, [this, peer, address] {
            m_notice.tell(
                address,
                QStringLiteral("its handshake did not end within %1 s").arg(m_idleMs / 1000));
            peer->abort();
            peer->deleteLater();
        });
        return;
    }
    // Silent, or only part of a record since the last whole one: closed.
    // A peer whose last bytes made whole records may stay quiet.
    auto state =
        std::make_shared<std::pair<bool, bool>>(false, false); // any record; bytes after the last
    connect(reader, &RecordReader::bytesRead, idle, [state] { state->second = true; });
    // Only a whole record restarts the timer; bytes alone do not. A peer that trickles part of a
    // record is therefore closed m_idleMs after its last whole record.
    connect(reader, &RecordReader::record, idle, [state, idle, this] {
        state->first = true;
        state->second = false;
        idle->start(m_idleMs);
    });
    connect(idle, &QTimer::timeout, this, [this, peer, idle, state, address] {
        // A peer that went quiet after whole records is re-armed, not closed.
        if (state->first && !state->second) {
            idle->start(m_idleMs);
            return;
        }
        // The seconds are whole numbers: an m_idleMs of 1500 reads "1 s".
        m_notice.tell(
            address,
            state->first || state->second
                ? QStringLiteral("it sent only part of a record for %1 s").arg(m_idleMs / 1000)
                : QStringLiteral("it sent nothing for %1 s").arg(m_idleMs / 1000));
        peer->abort();
        peer->deleteLater();
    });
}
