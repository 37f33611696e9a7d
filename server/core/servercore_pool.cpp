// The connections to the issue computers: one TCP connection per registered
// computer id, made when the database connects and repaired on demand.
#include "server/core/servercore.h"

#include "server/core/corelogging.h"
#include "common/delay.h"
#include "common/linkrecord.h"

#include <QTcpSocket>

QTcpSocket *ServerCore::NewPoolSocket(int id, const QString &name)
{
    auto *socket = new QTcpSocket(this);
    if (QTcpSocket *old = S_computer.value(id))
        ReleasePoolSocket(old);
    S_computer.insert(id, socket);
    // S_computerError: errors of pool sockets are silenced; the socket stays
    // or becomes not connected, and the next forward makes a new one. A
    // connect that fails drops what waited for it: those requests stay
    // stored only.
    connect(socket, &QTcpSocket::errorOccurred, this, [this, id, socket, name] {
        if (S_computer.value(id) != socket)
            return;
        const qsizetype lost = m_heldForConnect.take(id).size();
        qCWarning(lcPool, "Issue computer %d (%s, port %d): %s%s", id, qPrintable(name),
                  m_state.settings.cport, qPrintable(socket->errorString()),
                  lost ? qPrintable(QStringLiteral("; %1 key request(s) stay stored only").arg(lost)) : "");
    });
    // What an issue computer sends back is read and thrown away.
    connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
    // Key requests that waited for a connection to this computer go out, in
    // order, once one is up.
    connect(socket, &QTcpSocket::connected, this, [this, id, socket] {
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        if (S_computer.value(id) == socket)
            SendHeld(id, socket);
    });
    if (m_state.settings.cport > 0 && m_state.settings.cport <= 65535)
        socket->connectToHost(name, quint16(m_state.settings.cport));
    else
        socket->connectToHost(name, 0); // reported as an error and silenced
    return socket;
}

void ServerCore::SendHeld(int id, QTcpSocket *socket)
{
    const QByteArrayList held = m_heldForConnect.take(id);
    if (held.isEmpty())
        return;
    // Buffered: the bytes go out when the event loop next turns, so the key
    // answer that follows a forward does not wait for this write.
    for (const QByteArray &text : held)
        socket->write(text);
}

void ServerCore::ReleasePoolSocket(QTcpSocket *socket)
{
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void ServerCore::PreConnect()
{
    for (int row = 0; row < Q_computer.size(); ++row) {
        Q_computerRow = row;
        bool ok = false;
        const int id = Q_computer.at(row).computerid.trimmed().toInt(&ok, 10);
        if (!ok)
            continue; // this row gets no socket
        NewPoolSocket(id, Q_computer.at(row).computername);
    }
}

QCoro::Task<ServerCore::Delivery> ServerCore::Forward(int id, QString name, QByteArray received)
{
    // Each key message ends with ETX and its check byte, so that the issue
    // computer can tell two messages apart that arrive in one read. It waits
    // in this computer's queue until a connection is up, behind any that
    // waited before it.
    m_heldForConnect[id].append(Link::Terminated(received));
    QTcpSocket *socket = S_computer.value(id);
    // A computer renamed in the registry is reached under its new name.
    const bool renamed = socket && socket->peerName().compare(name, Qt::CaseInsensitive) != 0;
    if (!socket || renamed || socket->state() != QAbstractSocket::ConnectedState) {
        NewPoolSocket(id, name);
        co_await Delay(50, this); // a quick connect completes meanwhile
    }
    // Another forward for this id may have replaced the socket meanwhile.
    socket = S_computer.value(id);
    if (socket && socket->state() == QAbstractSocket::ConnectedState) {
        SendHeld(id, socket);
        co_return Delivery::Sent;
    }
    // Otherwise the queue waits for the connect under way, or was dropped
    // when it failed: the computer cannot be reached, the request stays
    // stored only.
    co_return m_heldForConnect.contains(id) ? Delivery::Waiting : Delivery::Unreachable;
}
