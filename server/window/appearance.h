#pragma once

#include "server/core/serveredition.h"

#include <QFont>

class QWidget;

// How the server's windows look. Their geometry is fixed; this font lets
// every caption fit its control (and shows the Chinese ones).
QFont WindowFont();
// The 9-point Song face of the main window's first setting labels.
QFont SongFont();
// The full edition's skin (one style sheet, kept as a resource) on a window
// and everything on it; the plain edition keeps the standard look.
void ApplySkin(QWidget *window, ServerEdition edition);
