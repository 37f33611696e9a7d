// Key requests from the HMS: dispatch to the issue computer and key answers.
#include "f_stock_server.h"

#include "failure.h"
#include "linkrecord.h"

#include <QCheckBox>
#include <QDateTime>
#include <QLineEdit>

QCoro::Task<> TForm_server::Dispatch(const QByteArray &received, const QByteArray &text,
                                     const QByteArrayList &items, KeyRequest &request)
{
    request.isKey = true;
    request.ws = LastWS = Link::FieldValue(items, "WS");
    request.kc = LastKC = Link::FieldValue(items, "KC");
    request.gn = LastGN = Link::FieldValue(items, "G#");

    const std::optional<QString> computer = co_await StoreWithOthers(request.kc, text);
    if (!computer)
        co_return; // no registered computer: neither stored nor forwarded
    request.computerName = *computer;
#ifndef IFSERVER_PLAIN_EDITION
    bool ok = false;
    const int id = QString::fromLatin1(request.kc).toInt(&ok, 10);
    if (!ok)
        throw Failure("the computer id is not a whole number");
    co_await Forward(id, request.computerName, received);
#endif
}

static QByteArray keyAnswer(const QByteArray &ws, const QByteArray &kc, const QByteArray &gn,
                            const QLineEdit *answer)
{
    return "KA|WS" + ws + "|KC" + kc + "|G#" + gn + answer->text().toLatin1();
}

void TForm_server::SendKeyAnswers(const KeyRequest &request)
{
    // Nobody will perform a request without an issue computer: answering it
    // OK would report a failure as success.
    if (request.computerName.isEmpty())
        throw Failure("the key request names no registered issue computer");
    const std::pair<QCheckBox *, QLineEdit *> switches[] = {
        {CheckBox1, Edit10}, {CheckBox2, Edit11}, {CheckBox3, Edit12},
        {CheckBox4, Edit13}, {CheckBox5, Edit14}};
    for (const auto &[on, answer] : switches) {
        if (on->isChecked())
            SendToHms(Link::Frame(keyAnswer(request.ws, request.kc, request.gn, answer)));
    }
}

void TForm_server::SendFailureAnswer(const KeyRequest &request)
{
    // A key request is answered with its own values; any other record with
    // those of the last key request.
    const KeyRequest &values = request.isKey ? request : KeyRequest{false, LastWS, LastKC, LastGN, {}};
    SendToHms(Link::Frame(keyAnswer(values.ws, values.kc, values.gn, Edit14)));
    SetStatusPanel(1, QStringLiteral("scs"));
}

void TForm_server::SendManualAnswer(QLineEdit *answer)
{
    const QDateTime now = QDateTime::currentDateTime();
    const QByteArray framed = Link::Frame("KA|WS" + LastWS + "|G#" + LastGN + answer->text().toLatin1() +
                                          Link::DateField(now) + '|' + Link::TimeField(now) + '|');
    EchoSent(framed);
    SendToHms(framed);
}
