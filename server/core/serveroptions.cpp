/*
 * Turns the command line into ServerOptions and carries out the two options that end the program
 * at once. ParseServerOptions must run first: it hands the --config value to SettingsFile before
 * anything reads settings, so CheckConfig and InitDatabase, which read them through TheSystem or a
 * ServerCore, see that file. CheckConfig prints to standard output and returns the exit code.
 * InitDatabase makes a core without a parent only to learn where the database is, and returns the
 * result of the matching Init function.
 */
#include "server/core/serveroptions.h"

#include <QDir>
#include <QFileInfo>

#include "common/settingsfile.h"
#include "server/core/servercore.h"
#include "server/core/thesystem.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

ServerOptions ParseServerOptions(const QCoreApplication &app, bool windowProgram)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Interface server between the hotel management system and the key-card issue computers.\n"
        "Reads its settings from sys.ini in the working folder (or the file given with --config), "
        "and "
        "writes its traffic logs and (by default) its SQLite database in the working folder."));
    parser.addHelpOption();
    parser.addVersionOption();
    // An option that takes a value: the last argument names the value in the help text, and
    // parser.value(config) returns it, or an empty string when the option is absent.
    const QCommandLineOption config(
        QStringLiteral("config"),
        QStringLiteral("Read the settings from <file> instead of ./sys.ini."),
        QStringLiteral("file"));
    const QCommandLineOption headless(
        QStringLiteral("headless"),
        QStringLiteral("Run without a window (the default when there is no display)."));
    const QCommandLineOption checkConfig(
        QStringLiteral("check-config"),
        QStringLiteral(
            "Show the settings in force and every problem found in the settings file, then end: "
            "exit code 0 when there is none, 1 otherwise."));
    const QCommandLineOption initDatabase(
        QStringLiteral("init-database"),
        QStringLiteral("Set up the database, then end. SQLite: create the empty file the settings "
                       "name (setting "
                       "\"database\"); an existing file is never touched. Database server: check "
                       "that the tables "
                       "are there, and create them when none is; exit code 1 when only some are."));
    parser.addOption(config);
    // --headless is registered only for the window programs, so the daemon's parser rejects it as
    // unknown, and the windowProgram test below keeps isSet from being asked about an option it
    // never got.
    if (windowProgram)
        parser.addOption(headless);
    parser.addOption(checkConfig);
    parser.addOption(initDatabase);
    // process() deals with --help, --version and unknown options by ending the program, so nothing
    // below runs in those cases.
    parser.process(app);
    // Runs on every start, also without --config, when the value passed is empty.
    SettingsFile::setPath(parser.value(config));
    ServerOptions options;
    options.headless = windowProgram && parser.isSet(headless);
    options.initDatabase = parser.isSet(initDatabase);
    options.checkConfig = parser.isSet(checkConfig);
    return options;
}

int CheckConfig(ServerEdition edition)
{
    QStringList problems;
    const TheSystem::Settings settings = TheSystem::ReadSettings(&problems, edition);
    std::printf("Settings file: %s\n", qPrintable(TheSystem::SettingsPath()));
    for (const QString &line : TheSystem::Describe(settings))
        std::printf("  %s\n", qPrintable(line));
    // Only the Full edition connects to the issue computers over TCP, so only it reports on TLS;
    // the expiry note is printed whenever ExpiryWarning returns text.
    if (edition == ServerEdition::Full && settings.tls.none())
        std::printf("Note: tls_ca, tls_cert and tls_key are not set: %s.\n",
                    HandOnTls::NotAuthenticated);
    if (edition == ServerEdition::Full) {
        const QString expiry =
            HandOnTls::ExpiryWarning(HandOnTls::Load(settings.tls, HandOnTls::Role::Server));
        if (!expiry.isEmpty())
            std::printf("Note: %s.\n", qPrintable(expiry));
    }
    // A database file that is not there: --init-database would make a new,
    // empty one (a mistyped name, say).
    if (edition == ServerEdition::Full && settings.conn_type == 0 && !settings.database.isEmpty() &&
        !QFileInfo::exists(settings.database))
        std::printf("Note: database=%s: no such file in %s; --init-database (run by the service "
                    "before each start) "
                    "would make a new, empty one.\n",
                    qPrintable(settings.database), qPrintable(QDir::currentPath()));
    // Notes never change the exit code: only entries in problems do, so a missing database file or
    // unset TLS alone still gives 0.
    if (problems.isEmpty()) {
        std::printf("No problems found.\n");
        return 0;
    }
    // problems.size() is a qsizetype; the cast to long long makes it match %lld on every platform.
    std::printf("%lld problem(s):\n", static_cast<long long>(problems.size()));
    for (const QString &problem : std::as_const(problems))
        std::printf("  %s\n", qPrintable(problem));
    return 1;
}

int InitDatabase(ServerEdition edition)
{
    // The core is made only to load the settings and derive the database target, and is destroyed
    // when the function returns.
    ServerCore core(nullptr, edition);
    core.loadSettings();
    const DatabaseTarget target = core.databaseTarget();
    // embedded selects the SQLite file, otherwise the server tables; the Init function's result is
    // the exit code.
    return target.embedded ? Database::InitSqliteFile(target.file)
                           : Database::InitServerTables(target.server);
}
