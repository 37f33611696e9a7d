/*
 * Takes connections from allowed hosts, splits each connection's bytes into records, logs every
 * read and runs one handler coroutine per record. Each peer may have at most MaxRunsPerPeer runs
 * at once; later records wait in its Peer entry, and their cost also counts toward the shared
 * m_waitingBytes. Past either waiting limit the peer's reader pauses, and it resumes as the queues
 * drain. A handler checks the WS field, connects the outgoing link, answers LS and forwards the
 * text; any failure gets a KA answer. Bytes the workstation sends back go to the HMS link through
 * relayBack.
 */
#include "server/core/inboundrelay.h"

#include "common/peerguard.h"

#include "common/allowlist.h"
#include "common/delay.h"
#include "common/failure.h"
#include "common/linkrecord.h"
#include "common/logtext.h"
#include "common/outgoinglink.h"
#include "common/recordreader.h"
#include "server/core/corelogging.h"
#include "server/core/hmslink.h"
#include "server/core/trafficlog.h"

#include <QDateTime>
#include <QTcpServer>
#include <QTcpSocket>

namespace {
// Handler runs of one peer at a time; later texts wait in order, and past
// the waiting limits (of the peer, and of all peers together) the peer's
// connection is not read until they drain.
constexpr int MaxRunsPerPeer = 256;
constexpr qsizetype MaxWaitingPerPeer = 1024;
constexpr qint64 MaxWaitingBytes = 8 * 1024 * 1024;
// A waiting text of 100 bytes counts as 164 toward both the peer's and the shared byte total.
constexpr qint64 WaitingOverhead = 64; // what one waiting text costs besides its bytes
// A paused peer's socket stops taking bytes once 64 KB are buffered, so a flooding peer cannot
// grow this server's memory without bound.
constexpr qint64 PeerReadBuffer = 64 * 1024;

QDateTime now() { return QDateTime::currentDateTime(); }
} // namespace

InboundRelay::InboundRelay(HmsLink *hms, TrafficLog *traffic, QObject *parent)
    : QObject(parent), m_hms(hms), m_traffic(traffic)
{
    m_server = new QTcpServer(this);
    m_allow = new AllowList(this);
    connect(m_server, &QTcpServer::newConnection, this, &InboundRelay::acceptPeers);
    m_guard = new PeerGuard(lcInbound(), QStringLiteral("Refused a connection from"), MaxPeers, IdleMs, this);
    m_workstation = new OutgoingLink(this);
    // SClientError: errors of the workstation connection are silenced.
    connect(m_workstation->socket(), &QTcpSocket::readyRead, this, [this] { relayBack(); });
}

InboundRelay::~InboundRelay()
{
    // The peers go first, while the state kept for them exists.
    delete m_server;
}

void InboundRelay::setSettings(const TheSystem::Settings &settings)
{
    m_settings = settings;
    // Without a list: this computer and the HMS host.
    if (m_settings.allow.isEmpty())
        m_allow->set({m_settings.fserver}, true);
    else
        m_allow->set(m_settings.allow, false);
}

bool InboundRelay::listen(QString *error)
{
    // Closing first lets a second listen move to a new port; a port outside 0..65535 fails without
    // trying.
    m_server->close();
    if (m_settings.sport < 0 || m_settings.sport > 65535 ||
        !m_server->listen(QHostAddress::Any, quint16(m_settings.sport))) {
        if (error)
            *error = QStringLiteral("the inbound listener cannot open its port");
        return false;
    }
    return true;
}

void InboundRelay::close()
{
    m_server->close();
    // The keys are copied because entries leave m_peers when each socket is destroyed, after
    // deleteLater.
    const QList<QTcpSocket *> peers = m_peers.keys();
    for (QTcpSocket *peer : peers) {
        peer->abort();
        peer->deleteLater();
    }
}

quint16 InboundRelay::port() const { return m_server->isListening() ? m_server->serverPort() : 0; }

void InboundRelay::acceptPeers()
{
    while (QTcpSocket *peer = m_server->nextPendingConnection()) {
        if (!m_allow->allows(peer->peerAddress())) {
            // Anyone else could make the server connect out and relay into
            // the HMS link: closed at once, nothing logged or answered.
            m_guard->refuse(peer, QStringLiteral("not in the allow list"));
            continue;
        }
        if (!m_guard->admit(peer))
            continue;
        // The cap is set before the reader starts reading the socket.
        peer->setReadBufferSize(PeerReadBuffer);
        auto *reader = new RecordReader(
            peer, peer, RecordSplitter::Start::AtStx,
            QStringLiteral("inbound peer %1:%2").arg(peer->peerAddress().toString()).arg(peer->peerPort()));
        Peer state;
        state.reader = reader;
        m_peers.insert(peer, std::move(state));
        // SServerClientError: errors of a peer are silenced; a failed send
        // closes that connection.
        connect(peer, &QTcpSocket::disconnected, peer, &QObject::deleteLater);
        connect(peer, &QObject::destroyed, this, [this, peer] {
            const auto it = m_peers.find(peer);
            if (it == m_peers.end())
                return;
            // Takes the peer's queued bytes out of the shared total so the limits stay exact after
            // a peer with waiting texts is gone.
            m_waitingBytes -= it->waitingBytes;
            m_peers.erase(it);
        });
        // The flag is overwritten on every read, so a record carries the result of the last read
        // before it was emitted.
        connect(reader, &RecordReader::bytesRead, this, [this, peer](const QByteArray &bytes) {
            // The received log gets every read as it came, before any handling.
            QString error;
            const bool failed = !m_traffic->logReceived(bytes, &error);
            if (failed)
                qCWarning(lcInbound, "The received log cannot be written: %s", qPrintable(error));
            if (const auto it = m_peers.find(peer); it != m_peers.end())
                it->logFailed = failed;
        });
        connect(reader, &RecordReader::record, this,
                [this, peer](const QByteArray &text) { peerRecord(peer, text); });
        m_guard->watch(peer, reader);
    }
}

void InboundRelay::peerRecord(QTcpSocket *peer, const QByteArray &text)
{
    const auto it = m_peers.find(peer);
    if (it == m_peers.end())
        return;
    Peer &state = *it;
    // With 256 runs under way, the 257th text waits; the reader pauses once 1024 texts wait for
    // this peer or 8 MB wait for all peers together.
    if (state.running >= MaxRunsPerPeer) {
        const qint64 cost = text.size() + WaitingOverhead;
        state.waiting.push_back({text, state.logFailed});
        state.waitingBytes += cost;
        m_waitingBytes += cost;
        if (qsizetype(state.waiting.size()) >= MaxWaitingPerPeer || m_waitingBytes >= MaxWaitingBytes)
            state.reader->setPaused(true);
        return;
    }
    run(peer, text, state.logFailed);
}

// The caller's peer is known to have an entry, so the subscript finds it rather than inserting
// one.
QCoro::Task<> InboundRelay::run(QPointer<QTcpSocket> peer, QByteArray text, bool logFailed)
{
    ++m_peers[peer.data()].running;
    m_maxRuns = qMax(m_maxRuns, ++m_runs);
    co_await handle(peer, text, logFailed);
    --m_runs;
    // If the peer is gone, its entry and queue were already removed, so nothing is decremented or
    // resumed.
    if (!peer)
        co_return;
    const auto it = m_peers.find(peer.data());
    if (it == m_peers.end())
        co_return;
    Peer &state = *it;
    --state.running;
    if (state.waiting.empty())
        co_return;
    // The front is moved out before it is popped, so the text survives the pop.
    auto [next, nextLogFailed] = std::move(state.waiting.front());
    state.waiting.pop_front();
    const qint64 cost = next.size() + WaitingOverhead;
    state.waitingBytes -= cost;
    m_waitingBytes -= cost;
    // Resuming waits until the shared total falls below 4 MB, and only peers with fewer than 512
    // waiting texts read again, so a paused peer does not pause again at once.
    if (m_waitingBytes < MaxWaitingBytes / 2) {
        // Peers paused for the limit of all peers read again once it drains.
        for (Peer &other : m_peers) {
            if (qsizetype(other.waiting.size()) < MaxWaitingPerPeer / 2)
                other.reader->setPaused(false);
        }
    }
    // Not awaited: the queued text takes the place of the finished run, so running goes from 255
    // back to 256 and the queue drains one per finished run.
    run(peer, next, nextLogFailed);
}

void InboundRelay::setKnownWorkstations(const QList<ComputerRow> &rows)
{
    m_knownWorkstations.clear();
    for (const ComputerRow &row : rows) {
        // Both the name and the address of a row count; blank values are skipped so an empty WS
        // never matches.
        for (const QString &host : {row.computername.trimmed(), row.computerip.trimmed()})
            if (!host.isEmpty())
                m_knownWorkstations << host;
    }
}

bool InboundRelay::isKnownWorkstation(const QByteArray &ws) const
{
    const QString host = QString::fromLatin1(ws).trimmed();
    // The HMS host and the alias host match case-insensitively, as do the registered names and
    // addresses.
    if (host.compare(m_settings.fserver.trimmed(), Qt::CaseInsensitive) == 0 ||
        (!m_settings.aliasHost.isEmpty() && host.compare(QString::fromLatin1(m_settings.aliasHost), Qt::CaseInsensitive) == 0))
        return true;
    return m_knownWorkstations.contains(host, Qt::CaseInsensitive);
}

bool InboundRelay::sendToPeer(QTcpSocket *peer, const QByteArray &framed, QString *error)
{
    // A closed peer gets nothing written, but the text is still logged and echoed; false comes
    // only from the sent log.
    if (peer && peer->state() == QAbstractSocket::ConnectedState) {
        peer->write(framed);
        peer->flush();
    }
    if (!m_traffic->logSent(framed, error))
        return false;
    m_traffic->echoSent(framed);
    return true;
}

QCoro::Task<> InboundRelay::handle(QPointer<QTcpSocket> peer, QByteArray text, bool logFailed)
{
    // Declared outside the try so the failure answer can name the workstation; it stays empty if
    // the failure comes before WS is read.
    QByteArray ws;
    try {
        if (logFailed)
            throw Failure("the received log cannot be written");
        const QByteArrayList items = Link::SplitItems(text);
        ws = Link::FieldValue(items, "WS");
        const QByteArray type = Link::RecordTypeOf(items).value_or(QByteArray());
        if (type == "LE")
            m_hms->inboundLinkEndSeen();
        // The alias name is mapped to its host before the check, so the alias passes as a known
        // workstation.
        if (!m_settings.aliasName.isEmpty() && ws == m_settings.aliasName)
            ws = m_settings.aliasHost;
        // A peer may name any host in WS: only the site's own are reached.
        if (!ws.isEmpty() && !isKnownWorkstation(ws))
            throw Failure(QStringLiteral("workstation %1 is no registered issue computer, no ws_alias host and not "
                                         "the HMS host: nothing is sent to it")
                              .arg(LogText(ws)));
        if (!ws.isEmpty()) {
            QString error;
            if (!m_workstation->activate(QString::fromLatin1(ws), m_settings.cport, &error))
                throw Failure(QStringLiteral("workstation %1: %2").arg(QString::fromLatin1(ws), error));
        }
        // Every text waits 1 s after the workstation link is up and before any answer or forward.
        co_await Delay(1000, this);

        if (type == "LS") {
            // Five answers 500 ms apart, about 2 s in all, then the HMS link is told the start was
            // answered.
            const std::function<QByteArray()> answer[] = {
                [] { return Link::LinkDescriptionText(now()); },
                [] { return QByteArray("LR|RIKR|FLK#KCKTRNWSDTGAGDGG|"); },
                [] { return QByteArray("LR|RIKD|FLKCRNWSDATI|"); },
                [] { return QByteArray("LR|RIKA|FLASKCWSCT|"); },
                [] { return Link::LinkAliveText(now()); },
            };
            for (int i = 0; i < 5; ++i) {
                QString error;
                if (!sendToPeer(peer, Link::Frame(answer[i]()), &error))
                    throw Failure(error);
                if (i < 4)
                    co_await Delay(500, this);
            }
            m_hms->inboundLinkStartAnswered();
        }
        if (m_hms->awaitingLinkAlive()) {
            // Looks at this text only: an LA ends the wait after 100 ms, any
            // other text waits all 50 rounds.
            for (int round = 0; round < 50; ++round) {
                co_await Delay(100, this);
                if (type == "LA") {
                    m_hms->inboundLinkAliveSeen();
                    break;
                }
            }
        }
        if (!ws.isEmpty()) {
            // A text without WS is only logged and possibly answered, never forwarded.
            if (m_workstation->send(text))
                Q_EMIT relayed();
            else
                qCWarning(lcInbound, "A text for workstation %s was lost: no connection to it", ws.constData());
        }
    } catch (const std::exception &e) {
        qCWarning(lcInbound, "A text from an inbound peer takes the failure answer: %s", e.what());
        QString error;
        // Sent whatever failed; with an empty WS the field is just the tag WS.
        if (!sendToPeer(peer, Link::Frame("KA|WS" + ws + "|KC3|ASTI|" + Link::DateField(now()) + '|' +
                                          Link::TimeField(now()) + '|'),
                        &error))
            qCWarning(lcInbound, "The failure answer was not logged: %s", qPrintable(error));
    }
}

QCoro::Task<> InboundRelay::relayBack()
{
    // The short wait lets the rest of a reply arrive so that one readAll takes it whole.
    co_await Delay(10, this);
    const QByteArray text = Link::TrimControls(m_workstation->socket()->readAll());
    if (text.isEmpty())
        co_return; // an earlier run took these bytes with its own
    QString error;
    if (!m_hms->activate(&error)) {
        qCWarning(lcInbound, "What the workstation sent back was not relayed to the HMS: %s", qPrintable(error));
        co_return;
    }
    // The HMS link gets the text 1 s after it is made ready.
    co_await Delay(1000, this);
    m_hms->send(text);
}
