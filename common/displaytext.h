#pragma once

#include <QByteArray>
#include <QString>

// Bytes of a link record as text for a window: UTF-8 when they are valid
// UTF-8, otherwise one character per byte. Only for showing; the bytes
// themselves are never converted.
QString DisplayText(const QByteArray &bytes);
