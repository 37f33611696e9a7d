// Key requests from the HMS: dispatch to the issue computer and key answers.
#include "server/core/servercore.h"
#include "server/core/trafficlog.h"

#include "common/failure.h"
#include "common/linkrecord.h"

#include <QDateTime>

QCoro::Task<> ServerCore::Dispatch(const QByteArray &received, const QByteArray &text,
                                   const QByteArrayList &items, KeyRequest &request)
{
    request.isKey = true;
    request.ws = LastWS = Link::FieldValue(items, "WS");
    request.kc = LastKC = Link::FieldValue(items, "KC");
    request.gn = LastGN = Link::FieldValue(items, "G#");

    const std::optional<QString> computer = co_await StoreWithOthers(request.kc, text);
    if (!computer)
        co_return; // no registered computer: neither stored nor forwarded
    request.stored = true;
    request.computerName = *computer;
    if (m_edition == ServerEdition::Plain)
        co_return; // the plain edition hands nothing on
    bool ok = false;
    const int id = QString::fromLatin1(request.kc).toInt(&ok, 10);
    if (!ok)
        throw Failure("the computer id is not a whole number");
    request.delivery = co_await Forward(id, request.computerName, received);
}

static QByteArray keyAnswer(const QByteArray &ws, const QByteArray &kc, const QByteArray &gn,
                            const QString &answer)
{
    return "KA|WS" + ws + "|KC" + kc + "|G#" + gn + answer.toLatin1();
}

QByteArrayList ServerCore::SendKeyAnswers(const KeyRequest &request)
{
    // Nobody will perform a request without an issue computer: answering it
    // OK would report a failure as success.
    if (request.computerName.isEmpty())
        throw Failure(request.stored ? "the registered issue computer has no name"
                                     : "the key request names no registered issue computer");
    const KeyAnswers &a = m_keyAnswers;
    const std::pair<bool, const QString &> switches[] = {
        {a.ok, a.okText}, {a.timedOut, a.timedOutText}, {a.noKey, a.noKeyText}, {a.keyError, a.keyErrorText},
        {a.failed, a.failedText}};
    QByteArrayList sent;
    for (const auto &[on, answer] : switches) {
        if (on) {
            sent << Link::Frame(keyAnswer(request.ws, request.kc, request.gn, answer));
            SendToHms(sent.last());
        }
    }
    return sent;
}

QByteArray ServerCore::SendFailureAnswer(const KeyRequest &request)
{
    // A key request is answered with its own values; any other record with
    // those of the last key request.
    KeyRequest values = request;
    if (!request.isKey) {
        values.ws = LastWS;
        values.kc = LastKC;
        values.gn = LastGN;
    }
    const QByteArray framed = Link::Frame(keyAnswer(values.ws, values.kc, values.gn, m_keyAnswers.failedText));
    SendToHms(framed);
    SetStatusPanel(1, QStringLiteral("scs"));
    return framed;
}

void ServerCore::sendManualAnswer(const QString &answer)
{
    const QDateTime now = QDateTime::currentDateTime();
    const QByteArray framed = Link::Frame("KA|WS" + LastWS + "|G#" + LastGN + answer.toLatin1() +
                                          Link::DateField(now) + '|' + Link::TimeField(now) + '|');
    m_traffic->echoSent(framed);
    SendToHms(framed);
}
