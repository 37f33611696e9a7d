// The link session with the HMS: activation and reconnecting, the read
// handler, the LS answer, the link end at exit and the hidden link commands.
#include "f_stock_server.h"

#include "delay.h"
#include "failure.h"
#include "linkrecord.h"
#include "outgoinglink.h"
#include "recordreader.h"
#include "thesystem.h"

#include <QDateTime>
#include <QTcpSocket>
#include <QTimer>

using namespace TheSystem;

namespace {
QDateTime now() { return QDateTime::currentDateTime(); }
} // namespace

void TForm_server::ActivateLink() { ActivateLink(settings.fserver, settings.fport); }

void TForm_server::ActivateLink(const QString &host, int port)
{
    // The reader is reset only while not connected. A repeated activation on a live connection
    // keeps its partly read record.
    if (fclient->state() != QAbstractSocket::ConnectedState)
        m_linkReader->reset(); // bytes of the old connection are no record
    m_link->activate(host, port);
}

void TForm_server::SendToHms(const QByteArray &bytes)
{
    // At once: an ACK goes out before its request is looked up.
    m_link->send(bytes);
}

void TForm_server::StartTimer2()
{
    if (!Timer2->isActive()) // a running timer keeps its period
        Timer2->start();
}

// request is declared outside the try so that the catch answers with whatever Dispatch filled in
// before the failure.
QCoro::Task<> TForm_server::fclientRead(QByteArray read)
{
    KeyRequest request;
    try {
        const QByteArray text = Link::TrimControls(read);
        const QByteArrayList items = Link::SplitItems(text);
        ShowReceived(read);
        // ACK goes out for texts over six bytes, before any lookup or storing, and never while the
        // LS answer sequence runs.
        if (text.size() > 6 && !answeringLS)
            SendToHms(QByteArray(1, Link::ACK));
        if (text.isEmpty())
            co_return;
        const QByteArray type = Link::RecordTypeOf(items).value_or(QByteArray());
        // If Dispatch finds no registered computer it leaves computerName empty. SendKeyAnswers
        // then throws, and the catch sends the failure answer.
        const bool keyRecord = type == "KR" || type == "KD";
        if (keyRecord)
            co_await Dispatch(read, text, items, request);
        if (type == "LA")
            Timer2->stop();
        if (keyRecord)
            SendKeyAnswers(request);
        if (type == "LE") {
            // LE counts as acknowledged only after an exit was requested; that ends the wait loops
            // in FormClose and Button12Click. Otherwise the reconnect timer starts.
            if (exitRequested)
                linkEndAcknowledged = true;
            if (!linkEndAcknowledged)
                StartTimer2();
        }
        if (type == "LS")
            co_await SendLsAnswer();
        if (awaitingLA && type == "LA") {
            awaitingLA = false;
            Timer2->stop();
        }
    } catch (const std::exception &) {
        SendFailureAnswer(request);
    }
}

// answeringLS suppresses ACKs while five frames go out 200 ms apart, about 800 ms in all. Timer2
// is stopped so a reconnect does not cut into the sequence; it ends awaiting LA.
QCoro::Task<> TForm_server::SendLsAnswer()
{
    answeringLS = true;
    Timer2->stop();
    SendToHms(Link::Frame(Link::LinkDescriptionText(now())));
    co_await Delay(200, this);
    SendToHms(Link::Frame("LR|RIKR|FLRNG#K#KCKTWSGAGDDTDATI|"));
    co_await Delay(200, this);
    SendToHms(Link::Frame("LR|RIKD|FLKCRNWSG#|"));
    co_await Delay(200, this);
    SendToHms(Link::Frame("LR|RIKA|FLASKCWSCTG#|"));
    co_await Delay(200, this);
    SendToHms(Link::Frame(Link::LinkAliveText(now())));
    answeringLS = false;
    awaitingLA = true;
}

// A socket error only schedules reconnecting.
void TForm_server::fclientError()
{
    StartTimer2();
}

// A dropped connection also discards its partial record.
void TForm_server::fclientDisconnect()
{
    m_linkReader->reset();
    StartTimer2();
}

// Each tick reactivates the link and then waits 500 ms. Failures are swallowed so the timer keeps
// trying.
QCoro::Task<> TForm_server::Timer2Timer()
{
    try {
        ActivateLink();
        co_await Delay(500, this);
    } catch (const std::exception &) {
    }
}

QCoro::Task<> TForm_server::FormClose()
{
    // The link end is waited for up to 500 × 10 ms = 5 s. The logs are closed and the window
    // closes even when nothing answers or a step throws.
    try {
        ActivateLink();
        SendToHms(Link::Frame(Link::LinkEndText(now())));
        for (int round = 0; round < 500 && !linkEndAcknowledged; ++round)
            co_await Delay(10, this);
    } catch (const std::exception &) {
    }
    CloseLogs();
    m_mayClose = true;
    close();
}

// These send bare control bytes, without a frame.
void TForm_server::Button8Click() { SendToHms(QByteArray(1, Link::ENQ)); }

void TForm_server::Button9Click() { SendToHms(QByteArray(1, Link::ACK)); }

void TForm_server::Button10Click() { SendToHms(QByteArray(1, Link::NAK)); }

QCoro::Task<> TForm_server::Button6Click()
{
    try {
        EchoSentLine(QStringLiteral("重新连接服务器!"));
        ActivateLink();
        // One second is given to the connection before the LS frame goes out.
        co_await Delay(1000, this);
        SendToHms(Link::Frame(Link::LinkStartText(now())));
    } catch (const std::exception &) {
    }
}

void TForm_server::Button7Click()
{
    try {
        EchoSentLine(QStringLiteral("重新连接服务器!"));
        ActivateLink();
    } catch (const std::exception &) {
    }
}

QCoro::Task<> TForm_server::Button12Click()
{
    try {
        ActivateLink();
        const QByteArray frame = Link::Frame(Link::LinkEndText(now()));
        LogSent(frame);
        EchoSentLine(QStringLiteral("LE"));
        SendToHms(frame);
        for (int round = 0; round < 200 && !linkEndAcknowledged; ++round)
            co_await Delay(100, this);
    } catch (const std::exception &) {
    }
}
