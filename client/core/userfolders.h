#pragma once

#include <QString>

// Where the issue client keeps its files when it is started from a desktop
// or autostart entry, with no settings file in its working folder: the
// settings in ~/.config/vantor-interface/ifclient.ini (the format of
// sys.ini), the database and the encoder folder in
// ~/.local/share/vantor-interface/ (the XDG base folders).
namespace UserFolders {

// The per-user settings file, whether it exists or not.
QString settingsFile();

// Makes both folders and, on the first start, the settings file with its
// defaults (an embedded SQLite database in the data folder) and that empty
// database; an existing file is never touched. Makes the settings file the
// one the client reads and the data folder its working folder. False with
// the reason when a folder or file cannot be made.
bool Use(QString *error);

} // namespace UserFolders
