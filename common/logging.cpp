/*
 * Defines the two logging categories that both programs share.
 */
#include "common/logging.h"

Q_LOGGING_CATEGORY(lcRecords, "vantor.records")
Q_LOGGING_CATEGORY(lcDatabase, "vantor.database")
