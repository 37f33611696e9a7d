// The tray icon, its menu and the About box of the main window.
#include "server/window/f_stock_server.h"

#include "server/window/icons.h"
#include "common/widgets/messagebox.h"
#include "server/core/servercore.h"
#include "common/widgets/trayicon.h"

#include <QEvent>
#include <QMenu>
#include <QTimer>

void TForm_server::BuildTray()
{
    CoolTrayIcon1 = new TrayIcon(QStringLiteral("网络接口服务器程序"), QColor(0x1f, 0x5f, 0x9f), this);
    PopupMenu1 = new QMenu(this);
    S1 = PopupMenu1->addAction(ButtonIcon(QStringLiteral("settings")), plain() ? QStringLiteral("Set(&S)")
                                                                                      : QStringLiteral("设置(&S)"));
    A1 = PopupMenu1->addAction(ButtonIcon(QStringLiteral("about")), plain() ? QStringLiteral("About(&A)")
                                                                                   : QStringLiteral("关于(&A)"));
    N1 = PopupMenu1->addSeparator();
    N2 = PopupMenu1->addAction(ButtonIcon(QStringLiteral("exit")), plain() ? QStringLiteral("Exit(&Q)")
                                                                                  : QStringLiteral("退出(&Q)"));
    CoolTrayIcon1->setMenu(PopupMenu1);
    connect(CoolTrayIcon1, &TrayIcon::clicked, this, &TForm_server::CoolTrayIcon1Click);
    // Hidden in a tray that went away, the window comes back minimised.
    connect(CoolTrayIcon1, &TrayIcon::trayLost, this, [this] {
        if (isHidden())
            showMinimized();
    });
    connect(S1, &QAction::triggered, this, &TForm_server::S1Click);
    connect(A1, &QAction::triggered, this, &TForm_server::A1Click);
    connect(N2, &QAction::triggered, this, &TForm_server::N2Click);
}

void TForm_server::CoolTrayIcon1Click() { BringToFront(); }

void TForm_server::S1Click() { BringToFront(); }

QString TForm_server::AboutTitle() const
{
    return plain() ? QStringLiteral("About the interface server (plain edition)")
                          : QStringLiteral("About the interface server");
}

QString TForm_server::AboutText() const
{
    return plain()
               ? QStringLiteral("Vantor key-card interface server %1, plain edition: key requests reach the "
                                "issue computers through the shared database.")
                     .arg(QStringLiteral(IFSERVER_VERSION))
               : QStringLiteral("Vantor key-card interface server %1, made by the Vantor interface team.")
                     .arg(QStringLiteral(IFSERVER_VERSION));
}

void TForm_server::A1Click()
{
    // Never blocks: the box is shown and the handler goes on.
    MessageBox::information(this, AboutTitle(), AboutText());
}

void TForm_server::N2Click()
{
    core->requestExitFromTrayMenu();
    close();
}

void TForm_server::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    // Minimised, the window lives on as the tray icon only, where a tray
    // exists; elsewhere it stays an ordinary minimised window.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && CoolTrayIcon1->shown())
        QTimer::singleShot(0, this, &QWidget::hide);
}
