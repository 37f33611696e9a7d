// Start-up and the end of the client.
#include "Unit1.h"

#include "allowlist.h"
#include "crelox.h"
#include "messagebox.h"

#include <QApplication>
#include <QHostInfo>
#include <QLineEdit>
#include <QTcpServer>
#include <QTimer>

void TForm1::FormCreate()
{
    ExitPressed = false;
    CloseRequested = false;
    settings = ClientSettings::Load();
    Edit2->setText(QString::number(settings.sport));
    ComputerName = QHostInfo::localHostName();

    QString error;
    if (!ConnectDatabase(&error))
        MessageBox::error(this, QStringLiteral("Client Database Connect Error!"));
    OpenPort();
    LastCardNo.clear();

    // The listener opens at once on the configured port, as Set Port would:
    // a front-desk computer that restarts must not miss key messages until
    // somebody presses the button.
    // Without a list, only this computer may send.
    m_allow->set(settings.allow, settings.allow.isEmpty());
    if (!OpenListener(settings.sport))
        MessageBox::error(this, QStringLiteral("Socket Error!"));
}

void TForm1::Button2Click()
{
    ExitPressed = true;
    SServer->close();
    Timer1->stop();
    close();
}

void TForm1::FormClose()
{
    if (m_closed)
        return;
    m_closed = true;
    ClosePort();
    SServer->close();
    Timer1->stop();
    // The window closing ends the program.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}
