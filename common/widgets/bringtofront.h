#pragma once

class QWidget;
class SingleInstance;

// Shows a window again: restored if minimised, visible (also from the tray)
// and in front of other windows.
void BringToFront(QWidget *window);

// A second start of the program brings this window to the front.
void BringToFrontOnSecondStart(SingleInstance &instance, QWidget *window);
