#pragma once

#include <QByteArray>
#include <QString>

// Bytes of a link record as text for a window: UTF-8 when they are valid
// UTF-8, otherwise one character per byte. Only for showing; the bytes
// themselves are never converted.
QString DisplayText(const QByteArray &bytes);

// At most this many characters of one text are shown in a window; laying out
// longer lines costs time that grows faster than their length.
inline constexpr qsizetype MaxShownChars = 300;

// DisplayText of at most MaxShownChars characters; a longer text is cut and
// ends with how many bytes it had.
QString DisplayLine(const QByteArray &bytes);
