/*
 * Prepares the client's per-user files. Use makes the config and data folders, and only when the
 * settings file is missing does it write that file's defaults and create the SQLite database
 * beside it. It then narrows the folders and files to their owner, points SettingsFile at the file
 * and makes the data folder the working folder. Both paths sit under the standard writable
 * locations, in the one subfolder named by Folder.
 */
#include "client/core/userfolders.h"

#include "common/database.h"
#include "common/settingsfile.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace {
const QString Folder = QStringLiteral("vantor-interface");

QString dataFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).filePath(Folder);
}

// QSaveFile writes to a temporary file and renames it only on commit, so a failed write leaves no
// partial settings file; the database path goes into Initial Catalog as UTF-8.
bool writeDefaults(const QString &file, const QString &database, QString *error)
{
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("%1: %2").arg(file, out.errorString());
        return false;
    }
    out.write("[sys]\n"
              "; The issue client's settings (the format of sys.ini).\n"
              "; The port of the key message listener (allow=HOST,... names who may send).\n"
              "sport=1058\n"
              "; The client's database: an SQLite file here, or a database server\n"
              "; (driver=QPSQL or QODBC, Data Source, Initial Catalog, User ID, password).\n"
              "driver=QSQLITE\n"
              "Initial Catalog=" +
              database.toUtf8() + "\n");
    if (!out.commit()) {
        *error = QStringLiteral("%1: %2").arg(file, out.errorString());
        return false;
    }
    return true;
}
} // namespace

QString UserFolders::settingsFile()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(Folder + QStringLiteral("/ifclient.ini"));
}

bool UserFolders::Use(QString *error)
{
    const QString settings = settingsFile();
    const QString data = dataFolder();
    for (const QString &folder : {QFileInfo(settings).path(), data}) {
        if (!QDir().mkpath(folder)) {
            *error = QStringLiteral("%1: the folder cannot be made").arg(folder);
            return false;
        }
    }
    const QString database = QDir(data).filePath(QStringLiteral("ifclient.db"));
    // Only a missing settings file counts as a first start; an existing one is left as it is.
    if (!QFile::exists(settings)) {
        if (!writeDefaults(settings, database, error))
            return false;
        bool created = false;
        if (!Database::CreateSqliteFile(database, &created, error))
            return false;
    }
    // The settings may hold a database password and the database holds
    // room numbers and stays: the user's own (files made before the
    // program's umask was set are mended too).
    const QFileDevice::Permissions owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // Folders get 0700 and existing files 0600; the results are not checked, so a failure here
    // does not stop the start.
    for (const QString &folder : {QFileInfo(settings).path(), data})
        QFile::setPermissions(folder, owner | QFileDevice::ExeOwner);
    for (const QString &file : {settings, database}) {
        if (QFile::exists(file))
            QFile::setPermissions(file, owner);
    }
    SettingsFile::setPath(settings);
    // Done last: relative paths the client uses from here on resolve inside the data folder.
    if (!QDir::setCurrent(data)) {
        *error = QStringLiteral("%1: cannot work in this folder").arg(data);
        return false;
    }
    return true;
}
