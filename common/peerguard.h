#pragma once

#include "common/refusalnotice.h"

#include <QLoggingCategory>
#include <QObject>
#include <QString>

class QTcpSocket;
class RecordReader;

// The limits of a listener's peers: at most MaxPeers at once; a peer that
// has sent nothing, or nothing but part of a record, for IdleMs is closed;
// each refusal is told once per peer address and minute, not once per
// connection. What one peer may hold unread is its socket's read buffer.
class PeerGuard : public QObject
{
public:
    // `refused`: how a refusal's warning begins ("Refused key messages from").
    PeerGuard(const QLoggingCategory &category, QString refused, int maxPeers, int idleMs,
              QObject *parent);

    // Whether one more peer may be taken now; a peer over the cap is closed.
    bool admit(QTcpSocket *peer);
    // Closes a peer refused for `why` (not allowed, its handshake failed).
    void refuse(QTcpSocket *peer, const QString &why);
    // Watches a peer taken: counted until it goes, closed when it stays
    // silent, or sends only part of a record, for IdleMs. Without a reader
    // yet (a TLS handshake under way) it must complete within IdleMs; call
    // again with the reader once it has one.
    void watch(QTcpSocket *peer, RecordReader *reader = nullptr);

    int peers() const { return m_peers; }
    void setLimits(int maxPeers, int idleMs) { m_maxPeers = maxPeers, m_idleMs = idleMs; }
    // A peer's address as people write it (IPv4 without its ::ffff: prefix).
    static QString AddressText(QTcpSocket *peer);

private:
    RefusalNotice m_notice;
    int m_maxPeers;
    int m_idleMs;
    int m_peers = 0;
};
