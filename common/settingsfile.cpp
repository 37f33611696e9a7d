/*
 * Keeps the settings path chosen at start, else resolves "sys.ini" against the current folder on
 * each call.
 */
#include "common/settingsfile.h"

#include <QDir>
#include <QFileInfo>

namespace {
QString configured;
}

namespace SettingsFile {

QString path()
{
    return configured.isEmpty() ? QDir::current().filePath(QStringLiteral("sys.ini")) : configured;
}

// An empty name falls back to the default.
void setPath(const QString &file) { configured = file.isEmpty() ? QString() : QFileInfo(file).absoluteFilePath(); }

} // namespace SettingsFile
