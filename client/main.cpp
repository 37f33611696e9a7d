// The issue client: one copy per user login. With its window it lives in the
// tray and ends only on Exit (or a stop signal); with --headless its core
// runs alone under QCoreApplication (tests, kiosks).
#include "client/Unit1.h"
#include "common/widgets/bringtofront.h"
#include "client/core/cardloop.h"
#include "client/core/clientlogging.h"
#include "common/widgets/headless.h"
#include "client/core/issueclient.h"
#include "client/core/userfolders.h"
#include "client/encoderlibrary.h"
#include "common/journallog.h"
#include "common/settingsfile.h"
#include "common/singleinstance.h"
#include "common/stopsignals.h"

#include <sys/stat.h>
#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <csignal>
#include <cstring>

namespace {

bool hasOption(int argc, char *argv[], const char *option)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], option) == 0)
            return true;
    }
    return false;
}

void setNames()
{
    QCoreApplication::setApplicationName(QStringLiteral("ifclient"));
    QCoreApplication::setApplicationVersion(QStringLiteral(IFCLIENT_VERSION));
}

// What the command line asks for besides the settings file.
struct Options
{
    bool configGiven = false; // --config FILE
    bool tray = false;        // --tray: start hidden in the tray
};

Options parseCommandLine(const QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Issue client: encodes or cancels key cards on this computer's encoder for the key requests "
        "of the interface server.\nReads sys.ini in the working folder (or the file given with --config); "
        "without either, ~/.config/vantor-interface/ifclient.ini, with its database and encoder folder in "
        "~/.local/share/vantor-interface/ (made with the defaults at the first start)."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption config(QStringLiteral("config"),
                                    QStringLiteral("Read the settings from <file> instead of ./sys.ini."),
                                    QStringLiteral("file"));
    parser.addOption(config);
    const QCommandLineOption tray(QStringLiteral("tray"),
                                  QStringLiteral("Start hidden in the tray (as the autostart entry does)."));
    parser.addOption(tray);
    parser.addOption({QStringLiteral("headless"),
                      QStringLiteral("Run without a window: the history lines go to the diagnostics "
                                     "(category ifclient.history).")});
    parser.addOption({QStringLiteral("init-database"),
                      QStringLiteral("Create the empty SQLite database that sys.ini names (driver=QSQLITE, "
                                     "\"Initial Catalog\"), or on a database server check its tables and create "
                                     "them when none is there, then end. An existing file is never touched.")});
    parser.process(app);
    SettingsFile::setPath(parser.value(config));
    return {parser.isSet(config), parser.isSet(tray)};
}

// Where the settings come from.
enum class Folders {
    Configured, // --config, or sys.ini in the working folder
    PerUser,    // neither: the per-user folders (a desktop or autostart entry)
    Failed,     // the per-user folders cannot be made (said on stderr)
};

Folders useUserFoldersUnlessConfigured(const Options &options)
{
    if (options.configGiven || QFile::exists(SettingsFile::path()))
        return Folders::Configured;
    QString error;
    if (!UserFolders::Use(&error)) {
        qCCritical(lcQueue, "The per-user folders cannot be used: %s", qPrintable(error));
        return Folders::Failed;
    }
    qCInfo(lcQueue, "Settings: %s", qPrintable(SettingsFile::path()));
    return Folders::PerUser;
}

// First run: the empty local database, from the schema built in.
int initDatabase(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    setNames();
    parseCommandLine(app);
    return Database::InitServerTables(ClientSettings::Load().database); // QSQLITE: the file
}

int runHeadless(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    setNames();
    if (useUserFoldersUnlessConfigured(parseCommandLine(app)) == Folders::Failed)
        return 1;
    StopSignals stop; // before anything starts: a stop during start-up waits for the loop
    SingleInstance instance(QStringLiteral("qmclient"));
    if (!instance.acquire())
        return 0;
    IssueClient client(EncoderLibraryPort());
    const auto end = [&client](int signal) {
        qCInfo(lcCard, "Signal %d: ending as Exit does.", signal);
        client.close();
        QCoreApplication::exit(0);
    };
    QObject::connect(&stop, &StopSignals::stopRequested, &client, end);
    QObject::connect(&stop, &StopSignals::reloadRequested, &client, [end] { end(SIGHUP); });
    QObject::connect(&client, &IssueClient::historyLine, &client,
                     [](const QString &line) { qCInfo(lcHistory, "%s", qPrintable(line)); });
    QObject::connect(&client, &IssueClient::databaseFailed, &client, [](const QString &error) {
        qCWarning(lcQueue, "Client Database Connect Error! %s", qPrintable(error));
    });
    QObject::connect(&client, &IssueClient::listenerFailed, &client,
                     [](int port) { qCWarning(lcIntake, "Socket Error! Port %d cannot be opened", port); });
    client.start();
    client.cardLoop()->start();
    return app.exec();
}

int runWindow(int argc, char *argv[])
{
    UseOffscreenWithoutDisplay();
    QApplication app(argc, argv);
    setNames();
    QGuiApplication::setApplicationDisplayName(QStringLiteral("网络接口客户端"));
    const Options options = parseCommandLine(app);
    const Folders folders = useUserFoldersUnlessConfigured(options);
    if (folders == Folders::Failed)
        return 1;
    // Taken before anything else starts: a stop signal that comes during
    // start-up waits for the event loop, and then ends the client like Exit.
    StopSignals stop;

    SingleInstance instance(QStringLiteral("qmclient"));
    if (!instance.acquire())
        return 0; // the running copy comes to the front

    QApplication::setQuitOnLastWindowClosed(false); // hidden in the tray, it runs on
    TForm1 form;
    BringToFrontOnSecondStart(instance, &form, HiddenWindow::Stays);
    // A stop signal (a logout, a service manager) ends it like Exit; so does
    // a closed terminal (SIGHUP): it has no settings that take effect
    // without its window.
    QObject::connect(&stop, &StopSignals::stopRequested, &form, [&form](int signal) {
        qInfo("Signal %d: ending as Exit does.", signal);
        form.Button2Click();
    });
    QObject::connect(&stop, &StopSignals::reloadRequested, &form, [&form] {
        qInfo("Signal %d: ending as Exit does.", SIGHUP);
        form.Button2Click();
    });
    form.FormCreate();
    if (folders == Folders::PerUser) // the operator sees which file to edit
        form.AddHistoryLine(QStringLiteral("Settings: %1").arg(SettingsFile::path()));
    form.ShowAtStart(options.tray);
    return app.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    // What the client makes (its settings, its database and its folders) is
    // for its user alone.
    ::umask(077);
    JournalLog::Install();
    if (hasOption(argc, argv, "--init-database"))
        return initDatabase(argc, argv);
    if (hasOption(argc, argv, "--headless"))
        return runHeadless(argc, argv);
    return runWindow(argc, argv);
}
