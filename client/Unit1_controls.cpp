// The operator's commands: Set Port, Clear Message / Clear Receive, Read Card.
#include "client/Unit1.h"

#include "client/core/cardloop.h"
#include "common/displaytext.h"
#include "client/core/issueclient.h"
#include "common/widgets/messagebox.h"

#include <QPointer>
#include <QLineEdit>

// Reads the port from Edit2, where text that is not a number becomes 0. Up to two boxes can show:
// the error from writing the port into the settings, then Socket Error when the listener is not
// listening afterwards.
void TForm1::Button1Click()
{
    const int port = Edit2->text().toInt();
    QString error;
    const bool listening = core->setPort(port, &error);
    if (!error.isEmpty())
        MessageBox::error(this, error);
    if (!listening)
        MessageBox::error(this, QStringLiteral("Socket Error!"));
}

QCoro::Task<> TForm1::Button3Click()
{
    // The window may be destroyed while clearMessages is awaited; the QPointer turns null then,
    // and no box is raised on a gone window.
    QPointer<TForm1> self(this);
    const std::optional<QString> error = co_await core->clearMessages();
    if (self && error)
        MessageBox::error(this, *error);
}

// Status 3 and 5 share one text, and any code not listed falls to the generic read error.
static QString readCardMessage(unsigned char status)
{
    switch (status) {
    case 0: return QStringLiteral("Get Card Data Success!");
    case 1: return QStringLiteral("No Card!");
    case 2: return QStringLiteral("Error Card!");
    case 3:
    case 5: return QStringLiteral("Password Error!");
    case 4: return QStringLiteral("Com Error!");
    case 7: return QStringLiteral("New Card!");
    case 9: return QStringLiteral("No Guest Card");
    case 11: return QStringLiteral("Can Not Find The Room No!");
    case 15: return QStringLiteral("DataBase Connect Error!");
    default: return QStringLiteral("Read Card Error!");
    }
}

void TForm1::BReadClick()
{
    CardLoop *loop = core->cardLoop();
    // The loop is stopped so that no tick uses the encoder during this read, and is started again
    // after the message box call returns.
    loop->stop();
    for (QLineEdit *box : {Edit1, Edit3, Edit8, Edit9})
        box->clear();
    const EncoderPort::Read read = core->readCard();
    // Only a card with data (0) or a blank card (7) fills the room box; any other status leaves
    // all four boxes empty.
    if (read.status == 0 || read.status == 7)
        Edit1->setText(DisplayText(read.text));
    MessageBox::information(this, QString(), readCardMessage(read.status));
    loop->start();
}
