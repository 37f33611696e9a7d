#pragma once

// Helpers of the end-to-end tests, which drive the real programs.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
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

// Waits until the program has written `text` on its standard error (it is
// kept in `seen`), or has ended, or `ms` have passed: true when it wrote it.
inline bool WaitForDiagnostic(QProcess &program, QByteArray &seen, const QByteArray &text, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!seen.contains(text) && program.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        program.waitForReadyRead(int(std::min<qint64>(100, deadline.remainingTime())));
        seen += program.readAllStandardError();
    }
    seen += program.readAllStandardError();
    return seen.contains(text);
}

// Starts the daemon in `folder`, which is its working folder and its
// runtime folder (its lock and its control socket go there).
inline QProcess *StartDaemon(const QString &binary, const QString &folder, const QStringList &args)
{
    auto *daemon = new QProcess;
    daemon->setWorkingDirectory(folder);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("RUNTIME_DIRECTORY"), folder);
    daemon->setProcessEnvironment(env);
    daemon->start(binary, args);
    return daemon;
}

// Ends a daemon a test started (SIGTERM, as a service manager does) and
// forgets it.
inline void EndDaemon(QProcess *&daemon)
{
    if (daemon) {
        daemon->terminate();
        daemon->waitForFinished(15000);
    }
    delete daemon;
    daemon = nullptr;
}

} // namespace E2e
