#pragma once

class QWidget;
class SingleInstance;

// Shows a window again: restored if minimised, visible (also from the tray)
// and in front of other windows.
void BringToFront(QWidget *window);

// What a second start does with a window hidden in the tray.
enum class HiddenWindow {
    Stays,   // it stays in the tray (showing it would wake what runs only while it is shown)
    Raised,  // it comes back like a minimised one
};

// A second start of the program brings this window to the front.
void BringToFrontOnSecondStart(SingleInstance &instance, QWidget *window, HiddenWindow hidden);
