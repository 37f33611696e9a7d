// The inbound listener: an HMS-side interface connects in, its texts are
// logged, an LS is answered with the inbound link description, and texts that
// name a workstation are forwarded to it; what the workstation sends back is
// relayed to the HMS link.
#include "server/core/servercore.h"
#include "server/core/hmslink.h"
#include "server/core/trafficlog.h"

#include "common/allowlist.h"
#include "server/core/corelogging.h"
#include "common/delay.h"
#include "common/failure.h"
#include "common/linkrecord.h"
#include "common/outgoinglink.h"
#include "common/recordreader.h"

#include <QDateTime>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {
// Handler runs of one peer at a time; later texts wait in order, and past
// the waiting limits (of the peer, and of all peers together) the peer's
// connection is not read until they drain.
constexpr int MaxRunsPerPeer = 256;
constexpr qsizetype MaxWaitingPerPeer = 1024;
constexpr qint64 MaxWaitingBytes = 8 * 1024 * 1024;
constexpr qint64 WaitingOverhead = 64; // what one waiting text costs besides its bytes
constexpr qint64 PeerReadBuffer = 64 * 1024;

QDateTime now() { return QDateTime::currentDateTime(); }
} // namespace

void ServerCore::ResolveInboundAllowList()
{
    // Without a list: this computer and the HMS host.
    if (m_state.settings.allow.isEmpty())
        m_inboundAllow->set({m_state.settings.fserver}, true);
    else
        m_inboundAllow->set(m_state.settings.allow, false);
}

void ServerCore::StartListener()
{
    ResolveInboundAllowList();
    SServer->close();
    if (m_state.settings.sport < 0 || m_state.settings.sport > 65535 ||
        !SServer->listen(QHostAddress::Any, quint16(m_state.settings.sport)))
        throw Failure("the inbound listener cannot open its port");
}

void ServerCore::AcceptInboundPeers()
{
    while (QTcpSocket *peer = SServer->nextPendingConnection()) {
        if (!m_inboundAllow->allows(peer->peerAddress())) {
            // Anyone else could make the server connect out and relay into
            // the HMS link: closed at once, nothing logged or answered.
            qCWarning(lcInbound, "Refused a connection from %s: not in the allow list",
                      qPrintable(peer->peerAddress().toString()));
            peer->abort();
            peer->deleteLater();
            continue;
        }
        peer->setReadBufferSize(PeerReadBuffer);
        auto *reader = new RecordReader(
            peer, peer, RecordSplitter::Start::AtStx,
            QStringLiteral("inbound peer %1:%2").arg(peer->peerAddress().toString()).arg(peer->peerPort()));
        InboundPeer peerState;
        peerState.reader = reader;
        m_inboundPeers.insert(peer, std::move(peerState));
        // SServerClientError: errors of a peer are silenced; a failed send
        // closes that connection.
        connect(peer, &QTcpSocket::disconnected, peer, &QObject::deleteLater);
        connect(peer, &QObject::destroyed, this, [this, peer] {
            const auto it = m_inboundPeers.find(peer);
            if (it == m_inboundPeers.end())
                return;
            m_inboundWaitingBytes -= it->waitingBytes;
            m_inboundPeers.erase(it);
        });
        connect(reader, &RecordReader::bytesRead, this, [this, peer](const QByteArray &bytes) {
            // The received log gets every read as it came, before any handling.
            bool failed = false;
            try {
                LogReceived(bytes);
            } catch (const std::exception &e) {
                qCWarning(lcInbound, "The received log cannot be written: %s", e.what());
                failed = true;
            }
            if (const auto it = m_inboundPeers.find(peer); it != m_inboundPeers.end())
                it->logFailed = failed;
        });
        connect(reader, &RecordReader::record, this, [this, peer](const QByteArray &text) {
            InboundRecord(peer, text);
        });
    }
}

void ServerCore::InboundRecord(QTcpSocket *peer, const QByteArray &text)
{
    const auto it = m_inboundPeers.find(peer);
    if (it == m_inboundPeers.end())
        return;
    InboundPeer &peerState = *it;
    if (peerState.running >= MaxRunsPerPeer) {
        const qint64 cost = text.size() + WaitingOverhead;
        peerState.waiting.push_back({text, peerState.logFailed});
        peerState.waitingBytes += cost;
        m_inboundWaitingBytes += cost;
        if (qsizetype(peerState.waiting.size()) >= MaxWaitingPerPeer || m_inboundWaitingBytes >= MaxWaitingBytes)
            peerState.reader->setPaused(true);
        return;
    }
    RunInbound(peer, text, peerState.logFailed);
}

QCoro::Task<> ServerCore::RunInbound(QPointer<QTcpSocket> peer, QByteArray text, bool logFailed)
{
    ++m_inboundPeers[peer.data()].running;
    m_maxInboundRuns = qMax(m_maxInboundRuns, ++m_inboundRuns);
    co_await SServerClientRead(peer, text, logFailed);
    --m_inboundRuns;
    if (!peer)
        co_return;
    const auto it = m_inboundPeers.find(peer.data());
    if (it == m_inboundPeers.end())
        co_return;
    InboundPeer &peerState = *it;
    --peerState.running;
    if (peerState.waiting.empty())
        co_return;
    auto [next, nextLogFailed] = std::move(peerState.waiting.front());
    peerState.waiting.pop_front();
    const qint64 cost = next.size() + WaitingOverhead;
    peerState.waitingBytes -= cost;
    m_inboundWaitingBytes -= cost;
    if (m_inboundWaitingBytes < MaxWaitingBytes / 2) {
        // Peers paused for the limit of all peers read again once it drains.
        for (InboundPeer &other : m_inboundPeers) {
            if (qsizetype(other.waiting.size()) < MaxWaitingPerPeer / 2)
                other.reader->setPaused(false);
        }
    }
    RunInbound(peer, next, nextLogFailed);
}

void ServerCore::SendToPeer(QTcpSocket *peer, const QByteArray &bytes)
{
    if (peer && peer->state() == QAbstractSocket::ConnectedState) {
        peer->write(bytes);
        peer->flush();
    }
}

QCoro::Task<> ServerCore::SServerClientRead(QPointer<QTcpSocket> peer, QByteArray text, bool logFailed)
{
    QByteArray ws;
    try {
        if (logFailed)
            throw Failure("the received log cannot be written");
        const QByteArrayList items = Link::SplitItems(text);
        ws = Link::FieldValue(items, "WS");
        const QByteArray type = Link::RecordTypeOf(items).value_or(QByteArray());
        if (type == "LE" && m_state.exitRequested)
            m_state.linkEndAcknowledged = true;
        if (!m_state.settings.aliasName.isEmpty() && ws == m_state.settings.aliasName)
            ws = m_state.settings.aliasHost;
        if (!ws.isEmpty())
            m_relay->activate(QString::fromLatin1(ws), m_state.settings.cport);
        co_await Delay(1000, this);

        if (type == "LS") {
            const std::function<QByteArray()> answer[] = {
                [] { return Link::LinkDescriptionText(now()); },
                [] { return QByteArray("LR|RIKR|FLK#KCKTRNWSDTGAGDGG|"); },
                [] { return QByteArray("LR|RIKD|FLKCRNWSDATI|"); },
                [] { return QByteArray("LR|RIKA|FLASKCWSCT|"); },
                [] { return Link::LinkAliveText(now()); },
            };
            for (int i = 0; i < 5; ++i) {
                const QByteArray framed = Link::Frame(answer[i]());
                SendToPeer(peer, framed);
                LogSent(framed);
                m_traffic->echoSent(framed);
                if (i < 4)
                    co_await Delay(500, this);
            }
            m_state.awaitingLA = true;
            // An HMS link that is down keeps reconnecting: only a link that is
            // up has no more need of the reconnect timer.
            if (m_hms->isUp())
                m_hms->stopReconnecting();
        }
        if (m_state.awaitingLA) {
            // Looks at this text only: an LA ends the wait after 100 ms, any
            // other text waits all 50 rounds.
            for (int round = 0; round < 50; ++round) {
                co_await Delay(100, this);
                if (type == "LA") {
                    m_state.awaitingLA = false;
                    break;
                }
            }
        }
        if (!ws.isEmpty() && !m_relay->send(text))
            qCWarning(lcInbound, "A text for workstation %s was lost: no connection to it", ws.constData());
    } catch (const std::exception &e) {
        qCWarning(lcInbound, "A text from an inbound peer takes the failure answer: %s", e.what());
        const QByteArray framed =
            Link::Frame("KA|WS" + ws + "|KC3|ASTI|" + Link::DateField(now()) + '|' + Link::TimeField(now()) + '|');
        SendToPeer(peer, framed);
        try {
            LogSent(framed);
            m_traffic->echoSent(framed);
        } catch (const std::exception &) {
        }
    }
}

QCoro::Task<> ServerCore::SClientRead()
{
    try {
        co_await Delay(10, this);
        const QByteArray text = Link::TrimControls(SClient->readAll());
        if (text.isEmpty())
            co_return; // an earlier run took these bytes with its own
        ActivateLink();
        co_await Delay(1000, this);
        SendToHms(text);
    } catch (const std::exception &e) {
        qCWarning(lcInbound, "What the workstation sent back was not relayed to the HMS: %s", e.what());
    }
}

quint16 ServerCore::inboundPort() const { return SServer->isListening() ? SServer->serverPort() : 0; }
