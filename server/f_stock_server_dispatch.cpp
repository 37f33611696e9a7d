// Key requests from the HMS: dispatch and key answers.
#include "f_stock_server.h"

#include "failure.h"
#include "linkrecord.h"

#include <QCheckBox>
#include <QLineEdit>

QCoro::Task<> TForm_server::Dispatch(const QByteArray &text, const QByteArrayList &items,
                                     KeyRequest &request)
{
    Q_UNUSED(text);
    request.ws = LastWS = Link::FieldValue(items, "WS");
    request.kc = LastKC = Link::FieldValue(items, "KC");
    request.gn = LastGN = Link::FieldValue(items, "G#");
    throw Failure("no database");
    co_return;
}

void TForm_server::SendKeyAnswers(const KeyRequest &request)
{
    Q_UNUSED(request);
}

void TForm_server::SendFailureAnswer(const KeyRequest &request)
{
    Q_UNUSED(request);
    SendToHms(Link::Frame("KA|WS" + LastWS + "|KC" + LastKC + "|G#" + LastGN + "|ASRY|CTES|"));
    SetStatusPanel(1, QStringLiteral("scs"));
}
