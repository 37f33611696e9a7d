/*
 * Builds two labels owned by the window. The first has a fixed width; the stretch of 1 gives the
 * last all remaining width.
 */
#include "common/widgets/statuspanels.h"

#include <QLabel>
#include <QMainWindow>
#include <QStatusBar>

StatusPanels AddStatusPanels(QMainWindow *window, int firstWidth, int lastMinimumWidth)
{
    StatusPanels panels{new QLabel(window), new QLabel(window)};
    panels.first->setFixedWidth(firstWidth);
    panels.last->setMinimumWidth(lastMinimumWidth);
    window->statusBar()->addWidget(panels.first);
    window->statusBar()->addWidget(panels.last, 1);
    window->statusBar()->setSizeGripEnabled(false);
    return panels;
}
