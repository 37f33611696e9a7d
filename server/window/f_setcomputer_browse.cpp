// Get All Computer: the computers that the local network announces, offered
// in the name box.
#include "server/window/f_setcomputer.h"

#include "common/dnssd/computerbrowser.h"

#include <QComboBox>
#include <QPointer>
#include <QPushButton>

QCoro::Task<> TForm_setcomputer::Button1Click()
{
    SetStatus(QStringLiteral(" Get Computer Please  Wait......"));
    // The list is emptied; the name box keeps the row's name.
    const QString name = ComboBox2->currentText();
    ComboBox2->clear();
    ComboBox2->setCurrentText(name);
    Button1->setEnabled(false);
    QPointer<TForm_setcomputer> self(this);
    const QStringList names = co_await ComputerBrowser::Browse();
    if (!self)
        co_return;
    ComboBox2->addItems(names);
    ComboBox2->setCurrentText(name);
    Button1->setEnabled(true);
    SetStatus(QStringLiteral("Finish Get ALL Computer!!!!!!"));
}
