#pragma once

#include "server/core/controlport.h"

#include <QObject>
#include <QStringList>
#include <deque>

class ServerCore;
class QSqlDatabase;

// The commands of `ifserverctl`, run against the server's core: its status,
// the registry of issue computers (the same rules as the registry window),
// the link's manual commands and key answers (the main window's hidden
// buttons), the texts waiting for a desk, the status memo's lines and a
// reload. Each gives one answer: words for people, data for scripts.
class ServerControl : public QObject
{
public:
    // Lines of the status memo kept for `traffic`.
    static constexpr int KeptLines = 1000;
    // Waiting texts listed at most.
    static constexpr int ListedTexts = 1000;

    explicit ServerControl(ServerCore *core);

    // Listens on the control socket (ControlPath); the reason when it cannot.
    bool listen(QString *error);
    QString socketPath() const { return m_port->path(); }

    QCoro::Task<ControlPort::Reply> run(QStringList args);

private:
    using Reply = ControlPort::Reply;
    Reply status() const;
    Reply computers() const;
    QCoro::Task<Reply> computersCommand(QStringList args);
    Reply changeRegistry(const QString &sql, const QVariantList &values, const QString &done);
    QCoro::Task<Reply> link(const QString &command);
    Reply answer(const QStringList &args);
    Reply waiting(const QStringList &args);
    Reply traffic(const QStringList &args) const;
    Reply reload();
    // The registry's own connection (the registry window's); false with why.
    bool registryDatabase(QSqlDatabase *db, QString *why) const;
    // The registry read anew and handed to the core's parts.
    void registryChanged();

    ServerCore *m_core;
    ControlPort *m_port;
    std::deque<QString> m_lines; // the status memo's last lines
};
