#include "common/logging.h"

Q_LOGGING_CATEGORY(lcRecords, "vantor.records")
