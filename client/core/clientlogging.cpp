/*
 * Defines the client's four logging categories, each showing info messages and above by default.
 */
#include "client/core/clientlogging.h"

Q_LOGGING_CATEGORY(lcIntake, "ifclient.intake", QtInfoMsg)
Q_LOGGING_CATEGORY(lcQueue, "ifclient.db", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCard, "ifclient.card", QtInfoMsg)
Q_LOGGING_CATEGORY(lcHistory, "ifclient.history", QtInfoMsg)
