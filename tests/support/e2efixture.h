#pragma once

// Helpers of the end-to-end tests, which drive the real programs.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace E2e {

// The working folders of one run: the server's, the client's and the encoder
// simulator's, in a temporary folder that goes with the run.
struct RoadFolders
{
    RoadFolders()
    {
        QDir().mkpath(server);
        QDir().mkpath(client);
    }
    QTemporaryDir root;
    const QString server = root.filePath(QStringLiteral("server"));
    const QString client = root.filePath(QStringLiteral("client"));
    const QString encoder = root.filePath(QStringLiteral("encoder"));
};

inline void WriteFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(content);
}

// Runs crelox-tool on the encoder simulator's folder; true when it succeeded.
inline bool RunCreloxTool(const QString &tool, const QString &encoder, const QStringList &args,
                          QByteArray *output = nullptr)
{
    QProcess p;
    p.start(tool, QStringList{QStringLiteral("--dir"), encoder} + args);
    const bool ok = p.waitForFinished(5000) && p.exitCode() == 0;
    if (output)
        *output = p.readAllStandardOutput();
    return ok;
}

} // namespace E2e
