// The interface server as a system service: its core alone, with Qt Core,
// Network and Sql only (no GUI libraries, no platform plugin). systemd
// starts it as a Type=notify service; see headlessrun.h.
#include "headlessrun.h"
#include "journallog.h"
#include "serveroptions.h"

#include <QCoreApplication>

#ifdef IFSERVER_PLAIN_EDITION
constexpr ServerEdition Edition = ServerEdition::Plain;
#else
constexpr ServerEdition Edition = ServerEdition::Full;
#endif

int main(int argc, char *argv[])
{
    JournalLog::InstallIfJournal();
    // Nothing here needs GLib's main loop; Qt's own costs fewer system calls
    // per event. QT_NO_GLIB set by the user holds as it is.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral(IFSERVERD_NAME));
    QCoreApplication::setApplicationVersion(QStringLiteral(IFSERVER_VERSION));
    const ServerOptions options = ParseServerOptions(app, false);
    if (options.checkConfig)
        return CheckConfig(Edition);
    if (options.initDatabase)
        return InitDatabase(Edition);
    return RunHeadless(app, Edition);
}
