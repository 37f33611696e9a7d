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
#include <cstring>

namespace {

const char *const Name = "ifserver";

// Decided before any application object exists: it decides which one.
bool wantsHeadless(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0)
            return true;
    }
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
    parser.process(app);
}

int runHeadless(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(Name));
    QCoreApplication::setApplicationVersion(QStringLiteral(IFSERVER_VERSION));
    parseCommandLine(app);

    SingleInstance instance(QStringLiteral("qmserver"));
    if (!instance.acquire())
        return 0; // another copy runs
    QObject::connect(&instance, &SingleInstance::raiseRequested, &app,
                     [] { qInfo("A second start found this copy running headless; it has no window to show."); });

    ServerCore core;
    StopSignals stop;
    QObject::connect(&stop, &StopSignals::stopRequested, &core, [&core](int signal) {
        qInfo("Signal %d: ending with the link end, as Exit does.", signal);
        core.Exit();
        core.FormClose();
    });
    QObject::connect(&core, &ServerCore::closed, &app, [] { QCoreApplication::exit(0); });
    core.FormCreate();
    return app.exec();
}

int runWindow(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(Name));
    QCoreApplication::setApplicationVersion(QStringLiteral(IFSERVER_VERSION));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("网络接口服务器"));
    parseCommandLine(app);

    SingleInstance instance(QStringLiteral("qmserver"));
    if (!instance.acquire())
        return 0; // the running copy comes to the front

    TForm_server form;
    BringToFrontOnSecondStart(instance, &form);
    StopSignals stop;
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
    return wantsHeadless(argc, argv) ? runHeadless(argc, argv) : runWindow(argc, argv);
}
