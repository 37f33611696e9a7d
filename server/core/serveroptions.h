#pragma once

#include "server/core/serveredition.h"

class QCoreApplication;

// The command line of every interface server program (the window programs
// and the daemon).
struct ServerOptions
{
    bool headless = false;     // --headless: no window (the window programs only)
    bool initDatabase = false; // --init-database: set up the database, then end
    bool checkConfig = false;  // --check-config: show the settings and their problems, then end
};

// Parses the command line: --help, --version and an unknown option end the
// program there. --config FILE makes FILE the settings file from now on.
ServerOptions ParseServerOptions(const QCoreApplication &app, bool windowProgram);

// --check-config: prints the settings file, the settings in force and every
// problem found; 0 when there is none, otherwise 1.
int CheckConfig(ServerEdition edition);

// --init-database: the empty SQLite file the settings name, created from the
// schema built in (an existing one is never touched); or, on a database
// server, its tables checked or, when none is there, created.
int InitDatabase(ServerEdition edition);
