#pragma once

#include <QString>

// Where a program reads its settings: the file named by --config, or else
// "sys.ini" in the working folder at the moment of each read.
namespace SettingsFile {

QString path();
// Set once, from the command line; a relative path is taken against the
// working folder of that moment.
void setPath(const QString &file);

} // namespace SettingsFile
