#pragma once

#include <QByteArray>
#include <QString>

// Bytes from outside (a record, a field, a peer's text) for a log line: as
// the windows show them (DisplayLine: UTF-8 or one character per byte, long
// texts cut), with every control byte shown as an escape (\n, \r, \t, \xNN),
// so that no outside input can start a line of its own or hide one.
QString LogText(const QByteArray &bytes);
