/*
 * Runs the interface server without a window. RunWithoutWindow builds a QCoreApplication and
 * parses the options. It then either runs a one-shot command (--check-config, --init-database) and
 * returns its code, or hands over to RunHeadless. RunHeadless takes the stop signals, then the
 * single-instance lock, then opens the control socket and claims the database. It then wires the
 * systemd notifier and the signals to the core, starts the core database first, and runs the event
 * loop until the core's closed signal exits with 0. ServerName and OpenControlSocket are also
 * called by the window program, in the same order, on its form's core.
 */
#include "server/service/headlessrun.h"

#include "common/singleinstance.h"
#include "common/stopsignals.h"
#include "server/core/corelogging.h"
#include "server/core/servercore.h"
#include "server/core/serveroptions.h"
#include "server/service/systemdnotifier.h"

#include <QCoreApplication>
#include <QHostInfo>

int RunWithoutWindow(int argc, char *argv[], const QString &name, ServerEdition edition,
                     bool windowProgram)
{
    // A QT_NO_GLIB the user already set is kept. The variable has to be in place before the
    // application object below is built.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(name);
    QCoreApplication::setApplicationVersion(QStringLiteral(IFSERVER_VERSION));
    const ServerOptions options = ParseServerOptions(app, windowProgram);
    // One-shot commands return their own code without taking the lock, opening the socket or
    // running the event loop.
    if (options.checkConfig)
        return CheckConfig(edition);
    if (options.initDatabase)
        return InitDatabase(edition);
    return RunHeadless(app, edition);
}

QString ServerName(const ServerCore &core)
{
    // With no control socket the name reads, for example, "ifserver, pid 4242 on host1,
    // ifserverctl at (none)". The two-argument arg fills %3 and %4 together.
    return QStringLiteral("%1, pid %2 on %3, ifserverctl at %4")
        .arg(QCoreApplication::applicationName())
        .arg(QCoreApplication::applicationPid())
        .arg(QHostInfo::localHostName(), core.controlSocketPath().isEmpty()
                                             ? QStringLiteral("(none)")
                                             : core.controlSocketPath());
}

void OpenControlSocket(ServerCore &core)
{
    QString error;
    if (core.openControlSocket(&error))
        qCInfo(lcConfig, "ifserverctl reaches this server at %s",
               qPrintable(core.controlSocketPath()));
    else
        qCWarning(
            lcConfig,
            "The control socket cannot be opened (ifserverctl will not reach this server): %s",
            qPrintable(error));
}

int RunHeadless(QCoreApplication &app, ServerEdition edition)
{
    // Taken before anything else starts: a stop signal that comes during
    // start-up waits for the event loop, and then ends the server like Exit.
    StopSignals stopSignals;

    SingleInstance instance(QStringLiteral("qmserver"));
    // A second copy is not an error: it logs the lock path and ends with 0.
    if (!instance.acquire()) {
        qCWarning(lcLink, "Another interface server runs already (lock %s); this one ends.",
                  qPrintable(instance.lockPath()));
        return 0;
    }
    QObject::connect(&instance, &SingleInstance::raiseRequested, &app, [] {
        qCInfo(lcLink,
               "A second start found this copy running headless; it has no window to show.");
    });

    ServerCore core(nullptr, edition);
    OpenControlSocket(core);
    core.claimDatabaseAtStart(ServerName(core));
    // Queued: start-up may find it before the event loop runs.
    QObject::connect(
        &core, &ServerCore::databaseInUse, &app, [] { QCoreApplication::exit(1); },
        Qt::QueuedConnection);
    // The notifier is built before core.start so that it is already connected to started and can
    // send READY=1.
    SystemdNotifier notifier(&core);
    QObject::connect(
        &stopSignals, &StopSignals::stopRequested, &core, [&core, &notifier](int signal) {
            qCInfo(lcLink, "Signal %d: ending with the link end, as Exit does.", signal);
            // STOPPING goes to the service manager first; requestExit and close then carry out the
            // link end that Exit performs.
            notifier.stopping();
            core.requestExit();
            core.close();
        });
    QObject::connect(&stopSignals, &StopSignals::reloadRequested, &core, [&core, &notifier] {
        qCInfo(lcConfig, "SIGHUP: reading the settings again from %s",
               qPrintable(TheSystem::SettingsPath()));
        // RELOADING and reloaded bracket the reload. The closing READY carries a fresh status
        // line, which names any settings that were refused.
        notifier.reloading();
        core.reloadSettings();
        notifier.reloaded();
    });
    QObject::connect(&core, &ServerCore::closed, &app, [] { QCoreApplication::exit(0); });
    core.start(ServerCore::StartOrder::DatabaseFirst);
    return app.exec();
}
