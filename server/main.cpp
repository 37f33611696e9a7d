// The interface server: one copy per user login. With a display it shows its
// window; without one (or with --headless) it runs its core alone under
// QCoreApplication, with no platform plugin and no widgets (see
// headlessrun.h). A stop signal ends it like its Exit command: link end to
// the HMS, logs closed, exit 0; SIGHUP reads the settings again.
#include "common/journallog.h"
#include "common/singleinstance.h"
#include "common/stopsignals.h"
#include "common/widgets/bringtofront.h"
#include "common/widgets/messagebox.h"
#include "server/core/servercore.h"
#include "server/core/serveroptions.h"
#include "server/window/f_stock_server.h"
#include "server/service/headlessrun.h"

#include <QApplication>
#include <cstring>

namespace
{
QCoro::Task<> RefuseSecondServer(QWidget *window, QString why)
{
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal"))
        co_await MessageBox::ask(window, QMessageBox::Critical, QString(), why, QMessageBox::Ok);
    else
        MessageBox::error(window, why);
    QCoreApplication::exit(1);
}
} // namespace

namespace
{

const char *const Name = "ifserver";
// The program's edition: `ifserver` is the full one, `ifserver-plain` the
// plain one (always a database server, no connections to the issue
// computers, the standard look).
#ifdef IFSERVER_PLAIN_EDITION
constexpr ServerEdition CoreEdition = ServerEdition::Plain;
#else
constexpr ServerEdition CoreEdition = ServerEdition::Full;
#endif

bool hasOption(int argc, char *argv[], const char *option)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], option) == 0)
            return true;
    }
    return false;
}

// Decided before any application object exists: it decides which one.
bool wantsCoreOnly(int argc, char *argv[])
{
    for (const char *option :
         {"--headless", "--init-database", "--check-config", "--help", "-h", "--version", "-v"}) {
        if (hasOption(argc, argv, option))
            return true;
    }
    // Without a display, unless a platform was chosen on purpose (for
    // example the offscreen one, to run the window without a screen).
    return qEnvironmentVariableIsEmpty("DISPLAY") &&
           qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
           qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

void setNames()
{
    QCoreApplication::setApplicationName(QString::fromLatin1(Name));
    QCoreApplication::setApplicationVersion(QStringLiteral(IFSERVER_VERSION));
}

int runWindow(int argc, char *argv[])
{
    QApplication app(argc, argv);
    setNames();
    QGuiApplication::setApplicationDisplayName(QStringLiteral("网络接口服务器"));
    ParseServerOptions(app, true);
    StopSignals stop; // before anything starts, as headless

    SingleInstance instance(QStringLiteral("qmserver"));
    if (!instance.acquire())
        return 0; // the running copy comes to the front

    TForm_server form(CoreEdition);
    OpenControlSocket(*form.core);
    form.core->claimDatabaseAtStart(ServerName(*form.core));
    // Another server has the database: said in a box (and on the standard
    // error output without a display), then the program ends.
    QObject::connect(
        form.core, &ServerCore::databaseInUse, &form,
        [&form](const QString &why) { RefuseSecondServer(&form, why); }, Qt::QueuedConnection);
    // Also from the tray: a desktop whose tray went away leaves no other way back.
    BringToFrontOnSecondStart(instance, &form, HiddenWindow::Raised);
    // The program ends when the core is done, whether the window was shown,
    // minimised or hidden in the tray (closing a hidden window alone would
    // not end it).
    QObject::connect(
        form.core, &ServerCore::closed, &app, [] { QCoreApplication::exit(0); },
        Qt::QueuedConnection);
    QObject::connect(&stop, &StopSignals::stopRequested, &form, [&form](int signal) {
        qInfo("Signal %d: ending with the link end, as Exit does.", signal);
        form.BitBtn3Click();
    });
    // SIGHUP: the settings are read again, as after OK; the boxes follow.
    QObject::connect(&stop, &StopSignals::reloadRequested, &form, [&form] {
        qInfo("SIGHUP: reading the settings again from %s", qPrintable(TheSystem::SettingsPath()));
        form.core->reloadSettings();
    });
    form.show();
    form.FormCreate();
    return app.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    JournalLog::Install();
    return wantsCoreOnly(argc, argv)
               ? RunWithoutWindow(argc, argv, QString::fromLatin1(Name), CoreEdition, true)
               : runWindow(argc, argv);
}
