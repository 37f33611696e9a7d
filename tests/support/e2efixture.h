#pragma once

// Helpers of the end-to-end tests, which drive the real programs.

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStringList>

namespace E2e {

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
