#include "common/singleinstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

namespace {
const QByteArray RaiseRequest = "raise\n";
}

namespace {
// A service's own runtime folder (systemd's RuntimeDirectory=, the first one
// when the unit names several), else the user's.
QString runtimeFolder()
{
    const QString service = qEnvironmentVariable("RUNTIME_DIRECTORY").section(QLatin1Char(':'), 0, 0);
    if (!service.isEmpty())
        return service;
    const QString user = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return user.isEmpty() ? QDir::tempPath() : user;
}
} // namespace

SingleInstance::SingleInstance(const QString &name, QObject *parent)
    : QObject(parent), m_name(name), m_dir(runtimeFolder())
{
}

SingleInstance::~SingleInstance()
{
    delete m_server;
    delete m_lock;
}

QString SingleInstance::lockPath() const { return m_dir + QLatin1Char('/') + m_name + QStringLiteral(".lock"); }

QString SingleInstance::socketPath() const { return m_dir + QLatin1Char('/') + m_name + QStringLiteral(".socket"); }

bool SingleInstance::acquire()
{
    QDir().mkpath(m_dir);
    m_lock = new QLockFile(lockPath());
    // A lock is stale only when the process that took it is gone; age alone
    // never counts, the running copy may hold it for months.
    m_lock->setStaleLockTime(0);
    if (!m_lock->tryLock(0)) {
        if (m_lock->error() == QLockFile::LockFailedError) {
            notifyRunningCopy();
            return false;
        }
        // The lock cannot be created at all (for example no runtime folder):
        // that counts as no other copy, and this one runs.
        return true;
    }

    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(socketPath()); // left behind by a copy that crashed
    if (m_server->listen(socketPath())) {
        connect(m_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *peer = m_server->nextPendingConnection()) {
                connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
                connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                    if (peer->readAll().contains("raise"))
                        Q_EMIT raiseRequested();
                });
            }
        });
    }
    return true;
}

void SingleInstance::notifyRunningCopy() const
{
    // Runs before the program's event loop starts, so blocking waits are fine.
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(500))
        return; // the running copy has no window yet: end quietly
    socket.write(RaiseRequest);
    socket.waitForBytesWritten(500);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(200);
}
