/*
 * Restores a window and lifts it above others; on a second start it does so unless the window
 * should stay hidden.
 */
#include "common/widgets/bringtofront.h"

#include "common/singleinstance.h"

#include <QWidget>

void BringToFront(QWidget *window)
{
    if (window->isMinimized())
        window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
}

void BringToFrontOnSecondStart(SingleInstance &instance, QWidget *window, HiddenWindow hidden)
{
    QObject::connect(&instance, &SingleInstance::raiseRequested, window, [window, hidden] {
        // A hidden window with Stays is left alone; a visible or minimised one is raised either
        // way.
        if (window->isHidden() && hidden == HiddenWindow::Stays) {
            qInfo("A second start found the running copy hidden in the tray; it stays there.");
            return;
        }
        qInfo("A second start asked the running copy to come to the front.");
        BringToFront(window);
    });
}
