#pragma once

#include "server/core/serveredition.h"

class QCoreApplication;
class QString;
class ServerCore;

// Opens the control socket of `ifserverctl` for the server that holds the
// single-instance lock; says where, or why not.
void OpenControlSocket(ServerCore &core);
// How a running server is named to a second one on its database.
QString ServerName(const ServerCore &core);

// Runs the interface server without a window: its core alone under the
// application's event loop, one copy per runtime folder. It starts in the
// headless order (the database before the HMS link), tells systemd when it
// is ready and how it is doing, reloads its settings on SIGHUP and ends on
// SIGTERM or SIGINT as Exit does: link end to the HMS, logs closed, exit 0.
// Gives the exit code.
int RunHeadless(QCoreApplication &app, ServerEdition edition);

// A program of the interface server without its window, from its command
// line to its end: --check-config, --init-database, or RunHeadless, under
// QCoreApplication with Qt's own event loop (GLib's is not needed; it costs
// more system calls per event; QT_NO_GLIB set by the user holds as it is).
// `windowProgram`: the program also has a window (it takes --headless).
int RunWithoutWindow(int argc, char *argv[], const QString &name, ServerEdition edition,
                     bool windowProgram);
