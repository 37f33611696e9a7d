// The core itself: its parts, how they are wired, and the status display.
#include "server/core/servercore.h"

#include "common/allowlist.h"
#include "server/core/hmslink.h"
#include "common/outgoinglink.h"
#include "common/recordreader.h"
#include "common/failure.h"
#include "common/teardown.h"
#include "server/core/trafficlog.h"

#include <QMetaMethod>
#include <QSqlDatabase>
#include <QSqlTableModel>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <malloc.h>

ServerCore::ServerCore(QObject *parent, ServerEdition edition) : QObject(parent), m_edition(edition)
{
    m_hms = new HmsLink(this);
    SServer = new QTcpServer(this);
    m_inboundAllow = new AllowList(this);
    connect(SServer, &QTcpServer::newConnection, this, &ServerCore::AcceptInboundPeers);
    m_relay = new OutgoingLink(this);
    SClient = m_relay->socket();
    // SClientError: errors of the workstation connection are silenced.
    connect(SClient, &QTcpSocket::readyRead, this, [this] { SClientRead(); });
    m_traffic = new TrafficLog(this);
    m_traffic->setAnswersPending([this] { return m_keyRequestsInFlight > 0; });
    connect(m_traffic, &TrafficLog::statusLines, this, &ServerCore::receivedLines);
    worker = new DatabaseWorker(this);
    m_storeExpiry = new QTimer(this);
    m_storeExpiry->setSingleShot(true);
    m_storeExpiry->setTimerType(Qt::PreciseTimer);
    connect(m_storeExpiry, &QTimer::timeout, this, &ServerCore::ExpireWaitingStores);
    // After a burst of key requests, the memory it took goes back to the
    // system: a server that runs for months must not keep its peak.
    m_trim = new QTimer(this);
    m_trim->setSingleShot(true);
    m_trim->setInterval(TrimAfterBurstMs);
    connect(m_trim, &QTimer::timeout, this, [] { ::malloc_trim(0); });

    connect(m_hms, &HmsLink::record, this, [this](const QByteArray &text) { fclientRead(text); });
    connect(m_hms, &HmsLink::failed, this, &ServerCore::fclientError);
    connect(m_hms, &HmsLink::closedByPeer, this, &ServerCore::fclientDisconnect);
    connect(m_hms, &HmsLink::upChanged, this, &ServerCore::hmsLinkChanged);
    connect(m_hms, &HmsLink::reconnectTick, this, [this] { Timer2Timer(); });
}

ServerCore::~ServerCore()
{
    DisconnectOwned(this);
    // The listener's peers go first, while the state kept for them exists.
    delete SServer;
    m_traffic->close();
    if (m_registry) {
        delete m_registry;
        QSqlDatabase::database(m_registryConnection, false).close();
        QSqlDatabase::removeDatabase(m_registryConnection);
    }
}

void ServerCore::SetStatusPanel(int panel, const QString &text)
{
    m_statusPanel[panel == 0 ? 0 : 1] = text;
    Q_EMIT statusPanelChanged(panel == 0 ? 0 : 1, text);
}

void ServerCore::KeyRequestStarted(qint64 bytes)
{
    ++m_keyRequestsInFlight;
    m_waitingKeyRequestBytes += bytes + WaitingKeyRequestOverhead;
    if (m_waitingKeyRequestBytes > MaxWaitingKeyRequestBytes)
        m_hms->setReadPaused(true);
}

void ServerCore::KeyRequestAnswered(qint64 bytes)
{
    --m_keyRequestsInFlight;
    m_waitingKeyRequestBytes -= bytes + WaitingKeyRequestOverhead;
    if (m_waitingKeyRequestBytes <= MaxWaitingKeyRequestBytes)
        m_hms->setReadPaused(false);
    if (m_keyRequestsInFlight == 0)
        m_trim->start(); // once the burst is over
}

void ServerCore::connectNotify(const QMetaMethod &signal)
{
    // Status memo lines are made only once something takes them.
    if (signal == QMetaMethod::fromSignal(&ServerCore::receivedLines))
        m_traffic->setStatusLinesWanted(true);
}

void ServerCore::OpenLogs() { m_traffic->open(); }

void ServerCore::setShowReceivedTexts(bool show) { m_traffic->setShowReceived(show); }

const QStringList &ServerCore::sentLines() const { return m_traffic->sentLines(); }

void ServerCore::LogSent(const QByteArray &text)
{
    QString error;
    if (!m_traffic->logSent(text, &error))
        throw Failure(error.toStdString());
}

void ServerCore::LogReceived(const QByteArray &text)
{
    QString error;
    if (!m_traffic->logReceived(text, &error))
        throw Failure(error.toStdString());
}
