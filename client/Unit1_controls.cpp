// The operator's commands: Set Port, Clear Message / Clear Receive, Read Card.
#include "Unit1.h"

#include "crelox.h"
#include "messagebox.h"
#include "profilefile.h"
#include "settingsfile.h"

#include <QDir>
#include <QLineEdit>
#include <QTimer>
#include <cstring>

void TForm1::Button1Click()
{
    const int port = Edit2->text().toInt();
    ProfileFile ini(SettingsFile::path());
    QString error;
    if (!ini.writeString("sys", "sport", QString::number(port), &error))
        MessageBox::error(this, error);
    if (!OpenListener(port))
        MessageBox::error(this, QStringLiteral("Socket Error!"));
}

void TForm1::Button3Click()
{
    try {
        ClearMessages();
    } catch (const std::exception &e) {
        MessageBox::error(this, QString::fromStdString(e.what()));
    }
}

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
    Timer1->stop();
    for (QLineEdit *box : {Edit1, Edit3, Edit8, Edit9})
        box->clear();
    char buffer[CRELOX_BUFFER_SIZE] = {};
    const unsigned char status = ReadCard(buffer);
    if (status == 0 || status == 7) {
        _beep();
        Edit1->setText(QString::fromLatin1(buffer, qsizetype(strnlen(buffer, CRELOX_BUFFER_SIZE))));
    }
    MessageBox::information(this, QString(), readCardMessage(status));
    Timer1->start();
}
