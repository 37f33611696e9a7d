// The issue client: one copy per user login; it lives in the tray and ends
// only on Exit (or a stop signal).
#include "Unit1.h"
#include "bringtofront.h"
#include "headless.h"
#include "journallog.h"
#include "settingsfile.h"
#include "singleinstance.h"
#include "stopsignals.h"

#include <QApplication>
#include <QCommandLineParser>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

void parseCommandLine(const QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Issue client: encodes or cancels key cards on this computer's encoder for the key requests "
        "of the interface server.\nReads sys.ini in the working folder (or the file given with --config)."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption config(QStringLiteral("config"),
                                    QStringLiteral("Read the settings from <file> instead of ./sys.ini."),
                                    QStringLiteral("file"));
    parser.addOption(config);
    parser.addOption({QStringLiteral("init-database"),
                      QStringLiteral("Create the empty SQLite database that sys.ini names (driver=QSQLITE, "
                                     "\"Initial Catalog\"), or on a database server check its tables and create "
                                     "them when none is there, then end. An existing file is never touched.")});
    parser.process(app);
    SettingsFile::setPath(parser.value(config));
}

// First run: the empty local database, from the schema built in.
int initDatabase(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ifclient"));
    QCoreApplication::setApplicationVersion(QStringLiteral(IFCLIENT_VERSION));
    parseCommandLine(app);
    const ClientSettings settings = ClientSettings::Load();
    return Database::InitServerTables(settings.database); // QSQLITE: the file
}

} // namespace

int main(int argc, char *argv[])
{
    JournalLog::InstallIfJournal();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--init-database") == 0)
            return initDatabase(argc, argv);
    }
    UseOffscreenWithoutDisplay();
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ifclient"));
    QCoreApplication::setApplicationVersion(QStringLiteral(IFCLIENT_VERSION));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("网络接口客户端"));
    parseCommandLine(app);
    // Taken before anything else starts: a stop signal that comes during
    // start-up waits for the event loop, and then ends the client like Exit.
    StopSignals stop;

    SingleInstance instance(QStringLiteral("qmclient"));
    if (!instance.acquire())
        return 0; // the running copy comes to the front

    QApplication::setQuitOnLastWindowClosed(false); // hidden in the tray, it runs on
    TForm1 form;
    BringToFrontOnSecondStart(instance, &form, HiddenWindow::Stays);
    // A stop signal (a logout, a service manager) ends it like Exit.
    QObject::connect(&stop, &StopSignals::stopRequested, &form, [&form](int signal) {
        qInfo("Signal %d: ending as Exit does.", signal);
        form.Button2Click();
    });
    // A closed terminal (SIGHUP) ends the client as well: it has no
    // settings that take effect without its window.
    QObject::connect(&stop, &StopSignals::reloadRequested, &form, [&form] {
        qInfo("Signal %d: ending as Exit does.", SIGHUP);
        form.Button2Click();
    });
    form.FormCreate();
    form.show();
    return app.exec();
}
