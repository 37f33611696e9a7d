#pragma once

#include <QString>

// Diagnostics as the programs write them: one line per message, whatever
// the message holds (a line end or another control byte in it is shown
// escaped, so no text can start a line of its own), and Qt's own messages
// that carry no category (the SQL drivers', say) under "vantor.qt". When
// standard error is the systemd journal's stream (JOURNAL_STREAM names its
// device and inode), each line starts with its syslog priority in the "<N>"
// form the journal reads, so that `journalctl -p warning` finds warnings.
namespace JournalLog {

// Installs the message handler; call it first thing in main().
void Install();

// The "<N>" priority of a Qt message type (debug 7, info 6, warning 4,
// critical 3, fatal 2).
int PriorityOf(int qtMsgType);

// Every control character shown as an escape (\n, \r, \t, \xNN).
QString EscapeControls(const QString &text);
// A message as one line: trailing blanks and line ends dropped, every other
// control character escaped.
QString OneLine(const QString &message);

} // namespace JournalLog
