#pragma once

// One real daemon (ifserverd) of a site, in a folder of its own (its
// settings, logs, runtime folder and output) with a status port kept for it.
// The test or benchmark that uses it defines IFSERVERD_BINARY.

#include "tests/support/httpget.h"
#include "tests/support/reservedport.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

struct SiteServer
{
    QTemporaryDir dir;
    ReservedPort statusPort;
    QProcess process;

    pid_t pid() const { return pid_t(process.processId()); }
    QString settingsPath() const { return dir.filePath(QStringLiteral("sys.ini")); }
    // Section [sys] with these keys, and `hport` set to the kept port.
    bool writeSettings(const QString &keys) const
    {
        QFile f(settingsPath());
        return f.open(QIODevice::WriteOnly) &&
               f.write(QStringLiteral("[sys]\n%1hport=%2\n").arg(keys).arg(statusPort.port()).toUtf8()) > 0;
    }
    // Starts it; its output goes to the file "log" in its folder.
    bool start()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("RUNTIME_DIRECTORY"), dir.path());
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(dir.path());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardOutputFile(dir.filePath(QStringLiteral("log")));
        process.start(QStringLiteral(IFSERVERD_BINARY), {QStringLiteral("--config"), settingsPath()});
        return process.waitForStarted();
    }
    QByteArray log() const
    {
        QFile f(dir.filePath(QStringLiteral("log")));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }
    // "alone", "active" or "standby" from its health check; empty when it answers not.
    QString role(QNetworkAccessManager &net) const
    {
        return QJsonDocument::fromJson(HttpGet(net, statusPort.port(), QStringLiteral("/health")).body)
            .object()
            .value(QStringLiteral("role"))
            .toString();
    }
};
