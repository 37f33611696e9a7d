#pragma once

#include "common/database.h"
#include "common/handontls.h"
#include "server/core/serveredition.h"

#include <QString>
#include <QStringList>

// The settings of the interface server, read from "sys.ini" (section "sys")
// in the working directory, or from the file given with --config, at
// start-up and again after the main window's OK button or a SIGHUP; between
// loads they do not change.
namespace TheSystem
{

struct Settings {
    int sport = 65533;                             // port of the inbound listener
    int cport = 1058;                              // port on which the issue computers listen
    int fport = 55555;                             // port of the HMS
    QString fserver = QStringLiteral("localhost"); // host of the HMS
    quint8 com = 1;                                // only shown and written back
    quint8 conn_type = 0; // 0: embedded database file, otherwise a database server
    QString database;     // the embedded database file
    // The database server: "driver", "Data Source", "Initial Catalog",
    // "User ID" and "password" (never logged or shown).
    Database::ServerSettings server;
    // Hosts that may connect to the inbound listener; empty: this computer
    // and the HMS host (`fserver`).
    QStringList allow;
    // The status page, health check and metrics over HTTP: its port (0:
    // off) and the hosts besides this computer that may read them.
    int hport = 8089;
    QStringList hallow;
    // The site runs an active and a standby server on its PostgreSQL
    // database (`standby=1`); read at start-up only.
    bool standby = false;
    // Stored key requests are deleted after this many days (`keep_days`;
    // 0: never); texts waiting for their issue computer are kept.
    int keepDays = 90;
    // Site alias "NAME=host": a workstation named NAME in WS is reached at host.
    QByteArray aliasName, aliasHost;
    // TLS on the hand-on to the issue computers (`tls_ca`, `tls_cert`,
    // `tls_key`); none set: plain TCP.
    HandOnTls::Files tls;
};

// The settings file: "sys.ini" in the current working directory, or the
// file given with --config.
QString SettingsPath();

// Reads every key (defaults for missing or unreadable values). Each problem
// found goes into `problems` as one line that names the file, the key, the
// value found and the value used instead: a missing or unreadable file, a
// key the site needs that is missing, a value that is no whole number or out
// of range, a key that no program of the system knows.
// `missing`: where missing keys are named instead, when given.
Settings ReadSettings(QStringList *problems = nullptr, ServerEdition edition = ServerEdition::Full,
                      QStringList *missing = nullptr);

// The settings in force, one "key=value" line each, for --check-config. The
// password shows only whether one is set.
QStringList Describe(const Settings &settings);

} // namespace TheSystem

// The settings in force and the flags of the link session with the HMS, as
// they stand at one moment (what the core reports; the link keeps the flags).
struct ServerState {
    TheSystem::Settings settings;
    bool awaitingLA = false;          // an LS answer went out and no LA came since
    bool answeringLS = false;         // the LS answer is being sent on the HMS link
    bool linkEndAcknowledged = false; // an LE arrived while Exit was under way
    bool exitRequested = false;       // the operator chose Exit (or a stop signal came)
};
