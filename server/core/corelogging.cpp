/*
 * Defines the eight logging categories declared in the header. Each shows info and above by
 * default, so debug lines need a QT_LOGGING_RULES entry.
 */
#include "server/core/corelogging.h"

Q_LOGGING_CATEGORY(lcLink, "ifserver.link", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDispatch, "ifserver.dispatch", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPool, "ifserver.pool", QtInfoMsg)
Q_LOGGING_CATEGORY(lcInbound, "ifserver.inbound", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDb, "ifserver.db", QtInfoMsg)
Q_LOGGING_CATEGORY(lcConfig, "ifserver.config", QtInfoMsg)
Q_LOGGING_CATEGORY(lcStatus, "ifserver.status", QtInfoMsg)
Q_LOGGING_CATEGORY(lcRole, "ifserver.role", QtInfoMsg)
