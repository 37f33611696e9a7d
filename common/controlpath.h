#pragma once

#include <QString>
#include <QStringList>

// Where the interface server's control socket ("control") lives: its
// runtime folder. A service's own (systemd's RuntimeDirectory=, the first
// when the unit names several), else /run/vantor-interface for root and
// $XDG_RUNTIME_DIR/vantor-interface for other users.
namespace ControlPath
{

// The folder a server started now uses.
QString Folder();
QString Socket();
// Where `ifserverctl` looks, in order: the same places, and the service's
// folder for an administrator who is not root.
QStringList Candidates();

} // namespace ControlPath
