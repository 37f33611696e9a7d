#pragma once

#include <QLoggingCategory>

// Diagnostics of the issue client, on the standard error output.
// QT_LOGGING_RULES chooses what is shown, for example "ifclient.*.debug=true".
// No line ever holds a password.
Q_DECLARE_LOGGING_CATEGORY(lcIntake)  // "ifclient.intake": the listener and the texts it stores
Q_DECLARE_LOGGING_CATEGORY(lcQueue)   // "ifclient.db": the database of key messages
Q_DECLARE_LOGGING_CATEGORY(lcCard)    // "ifclient.card": the card loop and the encoder
Q_DECLARE_LOGGING_CATEGORY(lcHistory) // "ifclient.history": the history lines, when no window shows them
