// The link session with the HMS: activation and reconnecting, the read
// handler, the LS answer, the link end at exit and the hidden link commands.
#include "server/core/servercore.h"
#include "server/core/trafficlog.h"

#include "server/core/corelogging.h"
#include "common/delay.h"
#include "common/failure.h"
#include "common/linkrecord.h"
#include "server/core/hmslink.h"

#include <QDateTime>
#include <QTcpSocket>
#include <QTimer>

namespace {
QDateTime now() { return QDateTime::currentDateTime(); }

// "ASOK|CTOK" of a framed key answer, for the diagnostics line.
QByteArray answerPart(const QByteArray &framed)
{
    const QByteArray text = framed.mid(1, framed.size() - 3); // the record text
    const qsizetype as = text.lastIndexOf("|AS");
    return as < 0 ? text : text.mid(as + 1).chopped(1);
}
} // namespace

void ServerCore::ActivateLink() { ActivateLink(m_state.settings.fserver, m_state.settings.fport); }

void ServerCore::ActivateLink(const QString &host, int port) { m_hms->activate(host, port); }

bool ServerCore::isHmsLinkUp() const { return m_hms->isUp(); }

bool ServerCore::isReconnecting() const { return m_hms->isReconnecting(); }

void ServerCore::startReconnecting() { m_hms->startReconnecting(); }

void ServerCore::SendToHms(const QByteArray &bytes)
{
    // At once: an ACK does not wait for its request's row.
    if (!m_hms->send(bytes) && bytes.size() > 1)
        qCWarning(lcLink, "The HMS link is down: %lld bytes were not sent", static_cast<long long>(bytes.size()));
}


QCoro::Task<> ServerCore::fclientRead(QByteArray read)
{
    QElapsedTimer clock;
    clock.start();
    KeyRequest request;
    bool inFlight = false;
    try {
        const QByteArray text = Link::TrimControls(read);
        const QByteArrayList items = Link::SplitItems(text);
        const QByteArray type = Link::RecordTypeOf(items).value_or(QByteArray());
        const bool keyRecord = !text.isEmpty() && (type == "KR" || type == "KD");
        // A key request goes to the database first (it is only handed to
        // the database's thread there); the ACK follows at once, while the
        // row is written.
        std::optional<QCoro::Task<>> dispatch;
        if (keyRecord) {
            KeyRequestStarted(read.size());
            inFlight = true;
            dispatch.emplace(Dispatch(read, text, items, request));
        }
        m_traffic->showReceived(read);
        if (text.size() > 6 && !m_state.answeringLS)
            SendToHms(QByteArray(1, Link::ACK));
        if (text.isEmpty())
            co_return;
        if (dispatch)
            co_await std::move(*dispatch);
        if (type == "LA")
            m_hms->stopReconnecting();
        if (keyRecord) {
            const QByteArrayList answers = SendKeyAnswers(request);
            KeyRequestAnswered(read.size());
            inFlight = false;
            Q_EMIT keyRequestAnswered(true);
            qCInfo(lcDispatch, "%s G#%s KC%s WS%s: %s, %s; answered %s in %lld us", type.constData(),
                   request.gn.constData(), request.kc.constData(), request.ws.constData(),
                   request.stored ? qPrintable(QStringLiteral("stored for %1").arg(request.computerName))
                                  : "not stored",
                   request.delivery == Delivery::Sent      ? "forwarded"
                   : request.delivery == Delivery::Waiting ? "waiting for its computer's connection"
                                                           : "not forwarded",
                   answers.isEmpty() ? "nothing" : answerPart(answers.first()).constData(),
                   static_cast<long long>(clock.nsecsElapsed() / 1000));
        }
        if (type == "LE") {
            if (m_state.exitRequested)
                m_state.linkEndAcknowledged = true;
            if (!m_state.linkEndAcknowledged)
                m_hms->startReconnecting();
        }
        if (type == "LS")
            co_await SendLsAnswer();
        if (m_state.awaitingLA && type == "LA") {
            m_state.awaitingLA = false;
            m_hms->stopReconnecting();
        }
    } catch (const std::exception &e) {
        const QByteArray answer = SendFailureAnswer(request);
        if (inFlight)
            KeyRequestAnswered(read.size());
        if (request.isKey)
            Q_EMIT keyRequestAnswered(false);
        qCWarning(lcDispatch, "%s: %s; answered %s in %lld us",
                  request.isKey ? qPrintable(QStringLiteral("G#%1 KC%2 WS%3")
                                                 .arg(QString::fromLatin1(request.gn), QString::fromLatin1(request.kc),
                                                      QString::fromLatin1(request.ws)))
                                : "A record on the HMS link",
                  e.what(), answerPart(answer).constData(), static_cast<long long>(clock.nsecsElapsed() / 1000));
    }
}

QCoro::Task<> ServerCore::SendLsAnswer()
{
    // Each answer reaches the HMS whole: an LS that comes while one is
    // answered gets its own answer right after that one.
    if (m_state.answeringLS) {
        ++m_lsAnswersOwed;
        co_return;
    }
    m_state.answeringLS = true;
    for (;;) {
        m_hms->stopReconnecting();
        SendToHms(Link::Frame(Link::LinkDescriptionText(now())));
        co_await Delay(200, this);
        SendToHms(Link::Frame("LR|RIKR|FLRNG#K#KCKTWSGAGDDTDATI|"));
        co_await Delay(200, this);
        SendToHms(Link::Frame("LR|RIKD|FLKCRNWSG#|"));
        co_await Delay(200, this);
        SendToHms(Link::Frame("LR|RIKA|FLASKCWSCTG#|"));
        co_await Delay(200, this);
        SendToHms(Link::Frame(Link::LinkAliveText(now())));
        qCInfo(lcLink, "Link session with the HMS started (LS answered)");
        if (m_lsAnswersOwed == 0)
            break;
        --m_lsAnswersOwed;
    }
    m_state.answeringLS = false;
    m_state.awaitingLA = true;
}

void ServerCore::fclientError()
{
    // The HMS closing the link is reported as a disconnect, once.
    if (!m_hms->isReconnecting() && !exitUnderWay() &&
        m_hms->socket()->error() != QAbstractSocket::RemoteHostClosedError)
        qCWarning(lcLink, "HMS link %s:%d: %s; retrying every 6 s", qPrintable(m_state.settings.fserver),
                  m_state.settings.fport, qPrintable(m_hms->socket()->errorString()));
    m_hms->startReconnecting();
}

void ServerCore::fclientDisconnect()
{
    if (exitUnderWay()) {
        qCInfo(lcLink, "The HMS closed the link");
        return;
    }
    qCWarning(lcLink, "The HMS closed the link; retrying every 6 s");
    m_hms->startReconnecting();
}

QCoro::Task<> ServerCore::Timer2Timer()
{
    try {
        ActivateLink();
        co_await Delay(500, this);
    } catch (const std::exception &e) {
        qCWarning(lcLink, "Reconnecting the HMS link: %s", e.what());
    }
}

QCoro::Task<> ServerCore::SendLinkStartAfter(QString host, int port)
{
    try {
        ActivateLink(host, port);
        co_await Delay(1000, this);
        // The question offers a new LS: send one when the link is up.
        SendToHms(Link::Frame(Link::LinkStartText(now())));
    } catch (const std::exception &e) {
        qCWarning(lcLink, "No LS after the change of the HMS host: %s", e.what());
    }
}

void ServerCore::Exit()
{
    m_hms->stopReconnecting();
    m_state.exitRequested = true;
}

QCoro::Task<> ServerCore::FormClose()
{
    if (m_closing)
        co_return;
    m_closing = true;
    if (m_state.exitRequested)
        m_hms->holdReconnects(); // also after the tray menu's Exit, which leaves it running
    // The link end goes out on a link that is up, and the HMS's answer is
    // awaited there only: on a link that is down nobody could answer, and
    // connecting anew just to end the session would only confuse the HMS.
    if (!m_hms->isUp()) {
        qCInfo(lcLink, "The HMS link is down: no link end sent");
    } else {
        try {
            ActivateLink();
            SendToHms(Link::Frame(Link::LinkEndText(now())));
            for (int round = 0; round < 500 && !m_state.linkEndAcknowledged &&
                                m_hms->isUp();
                 ++round)
                co_await Delay(10, this);
            qCInfo(lcLink, m_state.linkEndAcknowledged ? "The HMS acknowledged the link end"
                           : m_hms->isUp()
                               ? "Link end sent; no answer from the HMS"
                               : "Link end sent; the HMS closed the link");
        } catch (const std::exception &e) {
            qCWarning(lcLink, "No link end sent at exit: %s", e.what());
        }
    }
    m_traffic->close();
    m_closed = true;
    Q_EMIT closed();
}

void ServerCore::sendEnq() { SendToHms(QByteArray(1, Link::ENQ)); }

void ServerCore::sendAck() { SendToHms(QByteArray(1, Link::ACK)); }

void ServerCore::sendNak() { SendToHms(QByteArray(1, Link::NAK)); }

QCoro::Task<> ServerCore::restartLinkSession()
{
    try {
        m_traffic->echoSentLine(QStringLiteral("重新连接服务器!"));
        ActivateLink();
        co_await Delay(1000, this);
        SendToHms(Link::Frame(Link::LinkStartText(now())));
    } catch (const std::exception &) {
    }
}

void ServerCore::reactivateLink()
{
    try {
        m_traffic->echoSentLine(QStringLiteral("重新连接服务器!"));
        ActivateLink();
    } catch (const std::exception &) {
    }
}

QCoro::Task<> ServerCore::sendManualLinkEnd()
{
    try {
        ActivateLink();
        const QByteArray frame = Link::Frame(Link::LinkEndText(now()));
        LogSent(frame);
        m_traffic->echoSentLine(QStringLiteral("LE"));
        SendToHms(frame);
        for (int round = 0; round < 200 && !m_state.linkEndAcknowledged; ++round)
            co_await Delay(100, this);
    } catch (const std::exception &) {
    }
}
