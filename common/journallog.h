#pragma once

// Diagnostics for the systemd journal. When standard error is the journal's
// stream (JOURNAL_STREAM names its device and inode), each line starts with
// its syslog priority in the "<N>" form the journal reads, so that
// `journalctl -p warning` finds warnings. Elsewhere the lines stay as Qt
// writes them.
namespace JournalLog {

// Installs the message handler when standard error is the journal; call it
// first thing in main().
void InstallIfJournal();

// The "<N>" priority of a Qt message type (debug 7, info 6, warning 4,
// critical 3, fatal 2).
int PriorityOf(int qtMsgType);

} // namespace JournalLog
