// Start-up and the end of the client.
#include "client/Unit1.h"

#include "client/core/issueclient.h"

#include <QApplication>
#include <QLineEdit>
#include <QTimer>

void TForm1::FormCreate()
{
    ExitPressed = false;
    CloseRequested = false;
    core->start(); // the settings are in force once it returns
    Edit2->setText(QString::number(core->settings().sport));
}

void TForm1::Button2Click()
{
    ExitPressed = true;
    core->exit();
    close();
}

void TForm1::FormClose()
{
    if (m_closed)
        return;
    m_closed = true;
    core->close();
    // The window closing ends the program.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}
