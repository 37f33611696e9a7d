/*
 * Chooses the control socket's folder from the service's runtime directory, the effective user and
 * XDG_RUNTIME_DIR, and lists the places a control tool may look.
 */
#include "common/controlpath.h"

#include <QDir>

#include <unistd.h>

namespace
{
const QString ServiceFolder = QStringLiteral("/run/vantor-interface");
const QString Name = QStringLiteral("/control");

QString UserFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return runtime.isEmpty() ? QString() : runtime + QStringLiteral("/vantor-interface");
}
} // namespace

namespace ControlPath
{

QString Folder()
{
    // RUNTIME_DIRECTORY may hold several folders joined by colons; only the first is used.
    const QString service =
        qEnvironmentVariable("RUNTIME_DIRECTORY").section(QLatin1Char(':'), 0, 0);
    if (!service.isEmpty())
        return service;
    if (::geteuid() == 0)
        return ServiceFolder;
    const QString user = UserFolder();
    // Without XDG_RUNTIME_DIR, a per-uid folder under the temp folder is used; uid 1000 gives
    // vantor-interface-1000 there.
    return user.isEmpty()
               ? QDir::tempPath() + QStringLiteral("/vantor-interface-%1").arg(::geteuid())
               : user;
}

QString Socket()
{
    return Folder() + Name;
}

QStringList Candidates()
{
    QStringList out{Socket()};
    const QString user = UserFolder();
    // For root without RUNTIME_DIRECTORY, Socket already is the service path, so it is not listed
    // twice.
    if (!user.isEmpty() && !out.contains(user + Name))
        out << user + Name;
    if (!out.contains(ServiceFolder + Name))
        out << ServiceFolder + Name;
    return out;
}

} // namespace ControlPath
