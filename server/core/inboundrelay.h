#pragma once

#include "server/core/dbworker.h"
#include "server/core/thesystem.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <deque>

class AllowList;
class HmsLink;
class OutgoingLink;
class PeerGuard;
class QTcpServer;
class QTcpSocket;
class RecordReader;
class TrafficLog;

// The inbound listener (SServer): an HMS-side interface connects in, its
// texts are logged, an LS is answered with the inbound link description, and
// texts that name a workstation are forwarded to it (SClient); what the
// workstation sends back is relayed to the HMS link. Only hosts of the allow
// list may connect.
class InboundRelay : public QObject
{
    Q_OBJECT
public:
    // Peers at once, and how long one may stay silent or send only part of
    // a record before it is closed.
    static constexpr int MaxPeers = 64;
    static constexpr int IdleMs = 60 * 1000;

    InboundRelay(HmsLink *hms, TrafficLog *traffic, QObject *parent = nullptr);
    ~InboundRelay() override;

    // The settings in force: `sport`, `cport`, the allow list (without
    // one: this computer and `fserver`) and the site alias.
    void setSettings(const TheSystem::Settings &settings);
    // The registered issue computers' names and addresses: with the HMS host
    // and the ws_alias host, the only workstations a text is relayed to.
    void setKnownWorkstations(const QList<ComputerRow> &rows);
    // Listens on `sport`; false with the reason when the port is taken.
    bool listen(QString *error = nullptr);
    // Stops listening and drops every peer (the server became the standby).
    void close();
    // The port listened on; 0 while closed.
    quint16 port() const;
    // Handler runs under way now, and the most so far.
    int runs() const { return m_runs; }
    int maxRuns() const { return m_maxRuns; }
    int peers() const { return int(m_peers.size()); }
    // The peers' limits (tests make them small).
    PeerGuard *guard() const { return m_guard; }

Q_SIGNALS:
    // A text went to the workstation it names.
    void relayed();

private:
    struct Peer
    {
        RecordReader *reader = nullptr;
        int running = 0;
        std::deque<std::pair<QByteArray, bool>> waiting; // texts and whether their read was logged
        qint64 waitingBytes = 0;
        bool logFailed = false; // the received log refused the last read
    };
    void acceptPeers();
    void peerRecord(QTcpSocket *peer, const QByteArray &text);
    QCoro::Task<> run(QPointer<QTcpSocket> peer, QByteArray text, bool logFailed);
    // One text (one record) from a peer (SServerClientRead).
    QCoro::Task<> handle(QPointer<QTcpSocket> peer, QByteArray text, bool logFailed);
    // What the workstation sends back, relayed to the HMS (SClientRead).
    QCoro::Task<> relayBack();
    bool sendToPeer(QTcpSocket *peer, const QByteArray &framed, QString *error);

    HmsLink *m_hms;
    TrafficLog *m_traffic;
    TheSystem::Settings m_settings;
    QStringList m_knownWorkstations;
    bool isKnownWorkstation(const QByteArray &ws) const;
    QTcpServer *m_server;
    AllowList *m_allow;
    PeerGuard *m_guard;
    OutgoingLink *m_workstation; // the connection to the workstation named in WS
    QHash<QTcpSocket *, Peer> m_peers;
    qint64 m_waitingBytes = 0; // of all peers together
    int m_runs = 0;
    int m_maxRuns = 0;
};
