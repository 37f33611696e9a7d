#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class QTcpSocket;

// An outgoing TCP connection that is pointed at a host and port when it is
// activated. Activating a link that is down starts connecting and returns at
// once; a connect still under way to the same target goes on. A connected
// link is never re-pointed: activating it for another host (compared without
// regard to case) or port is refused, and it keeps its target until it goes
// down.
class OutgoingLink : public QObject
{
    Q_OBJECT
public:
    // A connect that has not completed by then counts as failed.
    static constexpr int ConnectTimeoutMs = 5000;

    explicit OutgoingLink(QObject *parent = nullptr);

    QTcpSocket *socket() const { return m_socket; }
    // False with the reason when refused (connected elsewhere, or a port
    // out of range); nothing changes then.
    bool activate(const QString &host, int port, QString *error = nullptr);
    // Writes the bytes at once; on a link that is not connected nothing is
    // sent and false is returned.
    bool send(const QByteArray &bytes);

Q_SIGNALS:
    // The connect did not complete in time; the attempt was abandoned.
    void connectTimedOut();

private:
    QTcpSocket *m_socket;
    QString m_host;
    int m_port = 0;
    QTimer m_watchdog;
};
