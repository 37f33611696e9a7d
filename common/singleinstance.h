#pragma once

#include <QObject>
#include <QString>

class QLocalServer;
class QLockFile;

// One copy of a program per user login.
//
// The first copy holds a lock file and listens on a local socket, both by full
// path in the user's runtime folder (user-only access; a service's own
// RuntimeDirectory= when systemd gives one), so that two users on
// one machine never block each other and a copy that crashed leaves nothing
// that stops the next start. A second copy finds the lock taken, tells the
// running copy to come to the front over the socket and ends.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    explicit SingleInstance(const QString &name, QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when this process is the running copy from now on. False when
    // another copy runs; it has then been asked to raise its main window.
    bool acquire();

    QString lockPath() const;
    QString socketPath() const;

Q_SIGNALS:
    // Another start of the program asked this copy to show its main window.
    void raiseRequested();

private:
    void notifyRunningCopy() const;

    QString m_name;
    QString m_dir;
    QLockFile *m_lock = nullptr;
    QLocalServer *m_server = nullptr;
};
