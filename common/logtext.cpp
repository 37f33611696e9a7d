/*
 * Turns outside bytes into log form: display text, then every control escaped.
 */
#include "common/logtext.h"

#include "common/displaytext.h"
#include "common/journallog.h"

QString LogText(const QByteArray &bytes) { return JournalLog::EscapeControls(DisplayLine(bytes)); }
