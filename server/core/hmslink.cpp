#include "server/core/hmslink.h"

#include "common/delay.h"
#include "common/linkrecord.h"
#include "common/logtext.h"
#include "common/outgoinglink.h"
#include "common/recordreader.h"
#include "server/core/corelogging.h"
#include "server/core/trafficlog.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QPointer>
#include <QTcpSocket>

#include <malloc.h>

namespace {
QDateTime now() { return QDateTime::currentDateTime(); }
} // namespace

HmsLink::HmsLink(TrafficLog *traffic, QObject *parent) : QObject(parent), m_traffic(traffic)
{
    m_link = new OutgoingLink(this);
    QTcpSocket *socket = m_link->socket();
    socket->setReadBufferSize(ReadBuffer);
    m_reader = new RecordReader(socket, this, RecordSplitter::Start::AtStx, QStringLiteral("HMS link"));
    m_reconnect.setInterval(ReconnectMs);
    // After a burst of key requests, the memory it took goes back to the
    // system: a server that runs for months must not keep its peak.
    m_trim.setSingleShot(true);
    m_trim.setInterval(TrimAfterBurstMs);
    connect(&m_trim, &QTimer::timeout, this, [] { ::malloc_trim(0); });
    connect(m_reader, &RecordReader::record, this, &HmsLink::record);
    connect(socket, &QTcpSocket::errorOccurred, this, &HmsLink::failed);
    // A connect that takes too long has failed, like any other error.
    connect(m_link, &OutgoingLink::connectTimedOut, this, &HmsLink::failed);
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        m_reader->reset();
        m_heldWrites.clear();
        closedByPeer();
    });
    connect(socket, &QTcpSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
        const bool up = state == QAbstractSocket::ConnectedState;
        if (up != m_up) {
            m_up = up;
            Q_EMIT upChanged(up);
        }
    });
    connect(&m_reconnect, &QTimer::timeout, this, [this] { reconnectTick(); });
}

void HmsLink::setTarget(const QString &host, int port)
{
    m_host = host;
    m_port = port;
    m_awaitingLA = false;
}

bool HmsLink::activate(QString *error) { return activate(m_host, m_port, error); }

bool HmsLink::activate(const QString &host, int port, QString *error)
{
    if (m_standby) {
        if (error)
            *error = QStringLiteral("this server is the standby: another server of the site holds the HMS link");
        return false;
    }
    if (!isUp())
        m_reader->reset(); // bytes of the old connection are no record
    return m_link->activate(host, port, error);
}

bool HmsLink::send(const QByteArray &bytes)
{
    if (m_mayWrite && isUp() && (!m_heldWrites.isEmpty() || !m_mayWrite())) {
        if (m_heldWrites.isEmpty())
            Q_EMIT writesHeld();
        m_heldWrites += bytes;
        return true;
    }
    // At once: an ACK does not wait for its request's row.
    if (m_link->send(bytes))
        return true;
    if (bytes.size() > 1)
        qCWarning(lcLink, "The HMS link is down: %lld bytes were not sent", static_cast<long long>(bytes.size()));
    return false;
}

void HmsLink::writeAllowed()
{
    if (m_heldWrites.isEmpty() || !m_mayWrite || !m_mayWrite())
        return;
    const QByteArray held = std::exchange(m_heldWrites, {});
    if (!m_link->send(held))
        qCWarning(lcLink, "The HMS link is down: %lld bytes were not sent", static_cast<long long>(held.size()));
}

bool HmsLink::isUp() const { return m_link->socket()->state() == QAbstractSocket::ConnectedState; }

const QTcpSocket *HmsLink::socket() const { return m_link->socket(); }

void HmsLink::setReadPaused(bool paused) { m_reader->setPaused(paused); }

void HmsLink::setStandby(bool standby)
{
    m_standby = standby;
    if (!standby)
        return;
    ++m_standbys;
    stopReconnecting();
    m_answeringLS = false;
    m_lsAnswersOwed = 0;
    m_awaitingLA = false;
    if (!m_heldWrites.isEmpty())
        qCWarning(lcLink, "%lld bytes held for the HMS link are dropped with it: this server no longer holds the site",
                  static_cast<long long>(m_heldWrites.size()));
    m_heldWrites.clear();
    m_link->socket()->abort();
    m_reader->reset();
}

void HmsLink::startReconnecting()
{
    if (!m_reconnect.isActive() && !exitUnderWay() && !m_standby) // a running timer keeps its period
        m_reconnect.start();
}

void HmsLink::stopReconnecting() { m_reconnect.stop(); }

void HmsLink::failed()
{
    if (m_standby)
        return;
    // The HMS closing the link is reported as a disconnect, once.
    if (!isReconnecting() && !exitUnderWay() && socket()->error() != QAbstractSocket::RemoteHostClosedError)
        qCWarning(lcLink, "HMS link %s:%d: %s; retrying every 6 s", qPrintable(m_host), m_port,
                  qPrintable(socket()->errorString()));
    startReconnecting();
}

void HmsLink::closedByPeer()
{
    if (m_standby)
        return;
    if (exitUnderWay()) {
        qCInfo(lcLink, "The HMS closed the link");
        return;
    }
    qCWarning(lcLink, "The HMS closed the link; retrying every 6 s");
    startReconnecting();
}

QCoro::Task<> HmsLink::reconnectTick()
{
    Q_EMIT reconnectTried();
    QString error;
    if (!activate(&error))
        qCWarning(lcLink, "Reconnecting the HMS link: %s", qPrintable(error));
    co_await Delay(500, this);
}

void HmsLink::keyRequestStarted(qint64 bytes)
{
    ++m_keysWaiting;
    m_keysWaitingBytes += bytes + WaitingOverhead;
    if (m_keysWaitingBytes > MaxWaitingBytes)
        setReadPaused(true);
}

void HmsLink::keyRequestFinished(qint64 bytes)
{
    --m_keysWaiting;
    m_keysWaitingBytes -= bytes + WaitingOverhead;
    if (m_keysWaitingBytes <= MaxWaitingBytes)
        setReadPaused(false);
    if (m_keysWaiting == 0)
        m_trim.start(); // once the burst is over
}

QCoro::Task<> HmsLink::answerKeyRequest(KeyRequest request)
{
    QElapsedTimer clock;
    clock.start();
    const qint64 bytes = request.readBytes;
    keyRequestStarted(bytes);
    KeyAnswer answer = co_await m_keyHandler(std::move(request));
    const bool up = isUp();
    for (const QByteArray &frame : std::as_const(answer.frames))
        send(frame);
    keyRequestFinished(bytes);
    AnsweredRequest &a = answer.answered;
    a.atMs = QDateTime::currentMSecsSinceEpoch();
    a.micros = clock.nsecsElapsed() / 1000;
    if (a.ok) {
        qCInfo(lcDispatch, "%s G#%s KC%s WS%s: %s, %s; answered %s in %lld us", qPrintable(LogText(a.type)),
               qPrintable(LogText(a.gn)), qPrintable(LogText(a.kc)), qPrintable(LogText(a.ws)),
               answer.stored ? qPrintable(QStringLiteral("stored for %1").arg(a.computer)) : "not stored",
               answer.delivery, a.answer.constData(), static_cast<long long>(a.micros));
    } else {
        // A server that lost the site to the standby has dropped its link:
        // the HMS sends the request again to the other one.
        qCWarning(lcDispatch, "G#%s KC%s WS%s: %s; %s%s%s in %lld us", qPrintable(LogText(a.gn)),
                  qPrintable(LogText(a.kc)), qPrintable(LogText(a.ws)), qPrintable(a.cause),
                  up ? "answered " : "the HMS link is down: ", a.answer.constData(), up ? "" : " not sent",
                  static_cast<long long>(a.micros));
    }
    Q_EMIT keyRequestAnswered(a);
}

void HmsLink::acknowledge(const QByteArray &text)
{
    if (text.size() > 6 && !m_answeringLS)
        sendControl(Link::ACK);
}

QCoro::Task<> HmsLink::sessionRecord(QByteArray text)
{
    const QByteArray type = Link::RecordTypeOf(Link::SplitItems(text)).value_or(QByteArray());
    if (type == "LA")
        linkAliveArrived();
    else if (type == "LE")
        linkEndArrived();
    else if (type == "LS")
        co_await answerLinkStart();
}

void HmsLink::resetSession()
{
    m_linkEndAcknowledged = false;
    m_answeringLS = false;
    m_exitRequested = false;
}

QCoro::Task<> HmsLink::answerLinkStart()
{
    // Each answer reaches the HMS whole: an LS that comes while one is
    // answered gets its own answer right after that one.
    if (m_answeringLS) {
        ++m_lsAnswersOwed;
        co_return;
    }
    m_answeringLS = true;
    // A link dropped for the standby ends the answer: nothing of it goes
    // onto a link made later.
    const int standbys = m_standbys;
    for (;;) {
        stopReconnecting();
        send(Link::Frame(Link::LinkDescriptionText(now())));
        const QByteArrayList rest = {"LR|RIKR|FLRNG#K#KCKTWSGAGDDTDATI|", "LR|RIKD|FLKCRNWSG#|",
                                     "LR|RIKA|FLASKCWSCTG#|", {} /* the LA, timed as it goes out */};
        for (const QByteArray &text : rest) {
            co_await Delay(200, this);
            if (m_standbys != standbys)
                co_return;
            send(Link::Frame(text.isEmpty() ? Link::LinkAliveText(now()) : text));
        }
        qCInfo(lcLink, "Link session with the HMS started (LS answered)");
        if (m_lsAnswersOwed == 0)
            break;
        --m_lsAnswersOwed;
    }
    m_answeringLS = false;
    m_awaitingLA = true;
}

void HmsLink::linkAliveArrived()
{
    m_awaitingLA = false;
    stopReconnecting();
    Q_EMIT linkAlive();
}

void HmsLink::linkEndArrived()
{
    if (m_exitRequested)
        m_linkEndAcknowledged = true;
    if (!m_linkEndAcknowledged)
        startReconnecting();
}

void HmsLink::inboundLinkStartAnswered()
{
    m_awaitingLA = true;
    // An HMS link that is down keeps reconnecting.
    if (isUp())
        stopReconnecting();
}

void HmsLink::inboundLinkEndSeen()
{
    if (m_exitRequested)
        linkEndArrived();
}

void HmsLink::requestExit(bool stopReconnects)
{
    if (stopReconnects)
        stopReconnecting();
    m_exitRequested = true;
}

QCoro::Task<> HmsLink::endSession()
{
    m_closing = true;
    if (m_exitRequested)
        stopReconnecting(); // also after the tray menu's Exit, which leaves it running
    // The link end goes out on a link that is up, and the HMS's answer is
    // awaited there only: on a link that is down nobody could answer, and
    // connecting anew just to end the session would only confuse the HMS.
    if (!isUp()) {
        qCInfo(lcLink, "The HMS link is down: no link end sent");
        co_return;
    }
    QString error;
    if (!activate(&error)) {
        qCWarning(lcLink, "No link end sent at exit: %s", qPrintable(error));
        co_return;
    }
    send(Link::Frame(Link::LinkEndText(now())));
    // Up to 5 s by the clock: a busy machine stretches each small wait, and
    // counting rounds would stretch the whole.
    const QDeadlineTimer deadline(5000);
    while (!m_linkEndAcknowledged && isUp() && !deadline.hasExpired())
        co_await Delay(10, this);
    qCInfo(lcLink, m_linkEndAcknowledged ? "The HMS acknowledged the link end"
                   : isUp()              ? "Link end sent; no answer from the HMS"
                                         : "Link end sent; the HMS closed the link");
}

void HmsLink::sendControl(char byte) { send(QByteArray(1, byte)); }

QCoro::Task<> HmsLink::restartSession()
{
    m_traffic->echoSentLine(QStringLiteral("重新连接服务器!"));
    QString error;
    if (!activate(&error)) {
        qCWarning(lcLink, "No LS sent: %s", qPrintable(error));
        co_return;
    }
    co_await Delay(1000, this);
    send(Link::Frame(Link::LinkStartText(now())));
}

void HmsLink::reactivate()
{
    m_traffic->echoSentLine(QStringLiteral("重新连接服务器!"));
    QString error;
    if (!activate(&error))
        qCWarning(lcLink, "The HMS link was not activated: %s", qPrintable(error));
}

QCoro::Task<> HmsLink::sendManualLinkEnd()
{
    QString error;
    if (!activate(&error)) {
        qCWarning(lcLink, "No LE sent: %s", qPrintable(error));
        co_return;
    }
    const QByteArray frame = Link::Frame(Link::LinkEndText(now()));
    if (!m_traffic->logSent(frame, &error)) {
        qCWarning(lcLink, "No LE sent: %s", qPrintable(error));
        co_return;
    }
    m_traffic->echoSentLine(QStringLiteral("LE"));
    send(frame);
    for (int round = 0; round < 200 && !m_linkEndAcknowledged; ++round)
        co_await Delay(100, this);
}

QCoro::Task<> HmsLink::sendLinkStartAfter(QString host, int port)
{
    QString error;
    if (!activate(host, port, &error)) {
        qCWarning(lcLink, "No LS after the change of the HMS host: %s", qPrintable(error));
        co_return;
    }
    co_await Delay(1000, this);
    // The question offers a new LS: send one when the link is up.
    send(Link::Frame(Link::LinkStartText(now())));
}
