#pragma once

#include "serveredition.h"

class QCoreApplication;

// Runs the interface server without a window: its core alone under the
// application's event loop, one copy per runtime folder. It starts in the
// headless order (the database before the HMS link), tells systemd when it
// is ready and how it is doing, reloads its settings on SIGHUP and ends on
// SIGTERM or SIGINT as Exit does: link end to the HMS, logs closed, exit 0.
// Gives the exit code.
int RunHeadless(QCoreApplication &app, ServerEdition edition);
