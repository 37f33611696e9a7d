#pragma once

#include <QLoggingCategory>

// Logging categories of what both programs share. Messages go to the
// standard error output; QT_LOGGING_RULES chooses what is shown.
Q_DECLARE_LOGGING_CATEGORY(lcRecords)   // "vantor.records": framing of received bytes
Q_DECLARE_LOGGING_CATEGORY(lcDatabase)  // "vantor.database": making and upgrading the databases
