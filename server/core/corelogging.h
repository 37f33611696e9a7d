#pragma once

#include <QLoggingCategory>

// Diagnostics of the interface server, on the standard error output (where
// journald picks them up under systemd). QT_LOGGING_RULES chooses what is
// shown, for example "ifserver.*.debug=true" or "ifserver.dispatch.info=false".
// No line ever holds a password.
Q_DECLARE_LOGGING_CATEGORY(lcLink)     // "ifserver.link": the HMS link
Q_DECLARE_LOGGING_CATEGORY(lcDispatch) // "ifserver.dispatch": one line per key request
Q_DECLARE_LOGGING_CATEGORY(lcPool)     // "ifserver.pool": connections to the issue computers
Q_DECLARE_LOGGING_CATEGORY(lcInbound)  // "ifserver.inbound": the inbound listener and relay
Q_DECLARE_LOGGING_CATEGORY(lcDb)       // "ifserver.db": the database
Q_DECLARE_LOGGING_CATEGORY(lcConfig)   // "ifserver.config": the settings file and its problems
Q_DECLARE_LOGGING_CATEGORY(lcStatus)   // "ifserver.status": the status port
Q_DECLARE_LOGGING_CATEGORY(lcRole)     // "ifserver.role": active or standby, when a site runs two servers
