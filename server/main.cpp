// The interface server: one copy per user login. With a display it shows its
// window; without one (or with --headless) it runs its core alone under
// QCoreApplication, with no platform plugin and no widgets. A stop signal
// ends it like its Exit command: link end to the HMS, logs closed, exit 0.
#include "bringtofront.h"
#include "f_stock_server.h"
#include "servercore.h"
#include "singleinstance.h"
#include "stopsignals.h"

#include <QApplication>
#include <QCommandLineParser>
#include <cstdio>
#include <cstring>

namespace {

const char *const Name = "ifserver";

bool hasOption(int argc, char *argv[], const char *option)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], option) == 0)
            return true;
    }
    return false;
}

// Decided before any application object exists: it decides which one.
bool wantsHeadless(int argc, char *argv[])
{
    if (hasOption(argc, argv, "--headless"))
        return true;
    // Without a display, unless a platform was chosen on purpose (for
    // example the offscreen one, to run the window without a screen).
    return qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
           qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

void parseCommandLine(const QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Interface server between the hotel management system and the key-card issue computers.\n"
        "Reads sys.ini, writes its logs and (by default) its database in the working folder."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption({QStringLiteral("headless"),
                      QStringLiteral("Run without a window (the default when there is no display).")});
    parser.addOption({QStringLiteral("init-database"),
                      QStringLiteral("Create the empty SQLite database that sys.ini names (setting \"database\"), "
                                     "then end. An existing file is never touched.")});
    parser.process(app);
}

int runHeadless(int argc, char *argv[])
{
    // Headless, nothing needs GLib's main loop; Qt's own loop costs fewer
    // system calls per event. QT_NO_GLIB set by the user holds as it is.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(Name));
    QCoreApplication::setApplicationVersion(QStringLiteral(IFSERVER_VERSION));
    parseCommandLine(app);
    // Taken before anything else starts: a stop signal that comes during
    // start-up waits for the event loop, and then ends the server like Exit.
    StopSignals stop;

    SingleInstance instance(QStringLiteral("qmserver"));
    if (!instance.acquire())
        return 0; // another copy runs
    QObject::connect(&instance, &SingleInstance::raiseRequested, &app,
                     [] { qInfo("A second start found this copy running headless; it has no window to show."); });

    ServerCore core;
    QObject::connect(&stop, &StopSignals::stopRequested, &core, [&core](int signal) {
        qInfo("Signal %d: ending with the link end, as Exit does.", signal);
        core.Exit();
        core.FormClose();
    });
    QObject::connect(&core, &ServerCore::closed, &app, [] { QCoreApplication::exit(0); });
    core.FormCreate();
    return app.exec();
}

// First run: the empty embedded database, from the schema built in.
int initDatabase(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(Name));
    QCoreApplication::setApplicationVersion(QStringLiteral(IFSERVER_VERSION));
    parseCommandLine(app);
    ServerCore core;
    core.LoadSettings();
    const DatabaseTarget target = core.databaseTarget();
    if (!target.embedded) {
        std::fprintf(stderr, "The database is on a database server (%s); create its tables there with the "
                             "schema shipped for it (postgresql.sql or sqlserver.sql).\n",
                     qPrintable(target.server.driver));
        return 1;
    }
    return Database::InitSqliteFile(target.file);
}

int runWindow(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(Name));
    QCoreApplication::setApplicationVersion(QStringLiteral(IFSERVER_VERSION));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("网络接口服务器"));
    parseCommandLine(app);
    StopSignals stop; // before anything starts, as headless

    SingleInstance instance(QStringLiteral("qmserver"));
    if (!instance.acquire())
        return 0; // the running copy comes to the front

    TForm_server form;
    BringToFrontOnSecondStart(instance, &form);
    QObject::connect(&stop, &StopSignals::stopRequested, &form, [&form](int signal) {
        qInfo("Signal %d: ending with the link end, as Exit does.", signal);
        form.BitBtn3Click();
    });
    form.show();
    form.FormCreate();
    return app.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    if (hasOption(argc, argv, "--init-database"))
        return initDatabase(argc, argv);
    return wantsHeadless(argc, argv) ? runHeadless(argc, argv) : runWindow(argc, argv);
}
