#pragma once

class QLabel;
class QMainWindow;

// The two panels of a main window's status bar: the first of a fixed width,
// the last reaching to the right edge, as status bars do; no size grip.
struct StatusPanels
{
    QLabel *first;
    QLabel *last;
};
StatusPanels AddStatusPanels(QMainWindow *window, int firstWidth, int lastMinimumWidth);
