#include "server/core/issuepool.h"

#include "common/delay.h"
#include "common/linkrecord.h"
#include "server/core/corelogging.h"

#include <QTcpSocket>

IssuePool::IssuePool(QObject *parent) : QObject(parent) {}

QTcpSocket *IssuePool::connectTo(int id, const QString &name)
{
    auto *socket = new QTcpSocket(this);
    if (QTcpSocket *old = m_sockets.value(id))
        release(old);
    m_sockets.insert(id, socket);
    // S_computerError: errors of pool sockets are silenced; the socket stays
    // or becomes not connected, and the next forward makes a new one. A
    // connect that fails drops what waited for it: those requests stay
    // stored only.
    connect(socket, &QTcpSocket::errorOccurred, this, [this, id, socket, name](QAbstractSocket::SocketError error) {
        if (m_sockets.value(id) != socket)
            return;
        // A desk whose name nobody resolves (hotel networks often have no
        // names for desk computers) is reached at its registered address,
        // with what waited for it.
        const QString address = m_addresses.value(id);
        if (error == QAbstractSocket::HostNotFoundError && !address.isEmpty() &&
            name.compare(address, Qt::CaseInsensitive) != 0) {
            qCInfo(lcPool, "Issue computer %d: the name %s is not known; reaching it at its registered address %s", id,
                   qPrintable(name), qPrintable(address));
            connectTo(id, address);
            return;
        }
        m_failures.insert(id, socket->errorString());
        const qsizetype lost = m_heldForConnect.take(id).size();
        qCWarning(lcPool, "Issue computer %d (%s, port %d): %s%s", id, qPrintable(name), m_port,
                  qPrintable(socket->errorString()),
                  lost ? qPrintable(QStringLiteral("; %1 key request(s) stay stored only").arg(lost)) : "");
    });
    // What an issue computer sends back is read and thrown away.
    connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
    // Key requests that waited for a connection to this computer go out, in
    // order, once one is up.
    connect(socket, &QTcpSocket::connected, this, [this, id, socket] {
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        if (m_sockets.value(id) != socket)
            return;
        m_failures.remove(id);
        sendHeld(id, socket);
    });
    if (m_port > 0 && m_port <= 65535)
        socket->connectToHost(name, quint16(m_port));
    else
        socket->connectToHost(name, 0); // reported as an error and silenced
    return socket;
}

QList<IssuePool::State> IssuePool::states() const
{
    QList<State> out;
    for (auto it = m_sockets.cbegin(); it != m_sockets.cend(); ++it)
        out.append({it.key(), it.value()->peerName(), it.value()->state() == QAbstractSocket::ConnectedState,
                    int(m_heldForConnect.value(it.key()).size()), m_failures.value(it.key())});
    std::sort(out.begin(), out.end(), [](const State &a, const State &b) { return a.id < b.id; });
    return out;
}

void IssuePool::sendHeld(int id, QTcpSocket *socket)
{
    const QByteArrayList held = m_heldForConnect.take(id);
    // Buffered: the bytes go out when the event loop next turns, so the key
    // answer that follows a forward does not wait for this write.
    for (const QByteArray &text : held)
        socket->write(text);
}

void IssuePool::release(QTcpSocket *socket)
{
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void IssuePool::dropAll()
{
    for (QTcpSocket *socket : std::as_const(m_sockets))
        release(socket);
    m_sockets.clear();
    m_heldForConnect.clear(); // their rows stay stored
    m_failures.clear();
}

void IssuePool::connectAll(const QList<ComputerRow> &rows)
{
    m_addresses.clear();
    for (const ComputerRow &row : rows) {
        bool ok = false;
        const int id = row.computerid.trimmed().toInt(&ok, 10);
        if (!ok) // this row gets no socket
            continue;
        if (!row.computerip.trimmed().isEmpty())
            m_addresses.insert(id, row.computerip.trimmed());
        connectTo(id, row.computername);
    }
}

QCoro::Task<IssuePool::Delivery> IssuePool::forward(int id, QString name, QByteArray received)
{
    // Each key message ends with ETX and its check byte, so that the issue
    // computer can tell two messages apart that arrive in one read. It waits
    // in this computer's queue until a connection is up, behind any that
    // waited before it.
    m_heldForConnect[id].append(Link::Terminated(received));
    QTcpSocket *socket = m_sockets.value(id);
    // A connection made to the registered address serves the name as well.
    const bool renamed = socket && socket->peerName().compare(name, Qt::CaseInsensitive) != 0 &&
                         socket->peerName().compare(m_addresses.value(id), Qt::CaseInsensitive) != 0;
    if (!socket || renamed || socket->state() != QAbstractSocket::ConnectedState) {
        connectTo(id, name);
        co_await Delay(50, this); // a quick connect completes meanwhile
    }
    // Another forward for this id may have replaced the socket meanwhile.
    socket = m_sockets.value(id);
    if (socket && socket->state() == QAbstractSocket::ConnectedState) {
        sendHeld(id, socket);
        co_return Delivery::Sent;
    }
    // Otherwise the queue waits for the connect under way, or was dropped
    // when it failed.
    co_return m_heldForConnect.contains(id) ? Delivery::Waiting : Delivery::Unreachable;
}
