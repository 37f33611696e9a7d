/*
 * Keeps one QTcpSocket and a single-shot watchdog. activate() starts a connect and arms the
 * watchdog, the socket's connected signal stops it, and a timeout aborts the socket and emits
 * connectTimedOut().
 */
#include "common/outgoinglink.h"


#include <QTcpSocket>

OutgoingLink::OutgoingLink(QObject *parent) : QObject(parent), m_socket(new QTcpSocket(this))
{
    m_watchdog.setSingleShot(true);
    connect(m_socket, &QTcpSocket::connected, this, [this] {
        m_watchdog.stop();
        // Records are small and answered at once: no waiting to fill segments.
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    });
    connect(&m_watchdog, &QTimer::timeout, this, [this] {
        m_socket->abort();
        Q_EMIT connectTimedOut();
    });
}

bool OutgoingLink::activate(const QString &host, int port, QString *error)
{
    // m_port starts at 0, which no valid port equals, so a first call never counts as the same
    // target.
    const bool sameTarget = host.compare(m_host, Qt::CaseInsensitive) == 0 && port == m_port;
    switch (m_socket->state()) {
    case QAbstractSocket::ConnectedState:
        if (!sameTarget) {
            if (error)
                *error = QStringLiteral("the link is connected to another host or port");
            return false;
        }
        return true;
    case QAbstractSocket::HostLookupState:
    case QAbstractSocket::ConnectingState:
        if (sameTarget && m_watchdog.isActive())
            return true; // the attempt under way goes on
        // A connect to a different target, or one with no running watchdog, is abandoned below and
        // started over.
        break;
    default:
        break;
    }
    if (port <= 0 || port > 65535) {
        if (error)
            *error = QStringLiteral("the port is out of range");
        return false;
    }
    // The socket is dropped first, so a lookup or connect to the old target cannot complete after
    // the new target is set.
    m_socket->abort();
    m_host = host;
    m_port = port;
    m_watchdog.start(ConnectTimeoutMs);
    m_socket->connectToHost(host, quint16(port));
    return true;
}

bool OutgoingLink::send(const QByteArray &bytes)
{
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return false;
    m_socket->write(bytes);
    m_socket->flush(); // on the wire now, not at the next turn of the event loop
    return true;
}
