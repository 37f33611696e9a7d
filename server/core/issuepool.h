#pragma once

#include "server/core/dbworker.h"

#include <QByteArrayList>
#include <QCoroTask>
#include <QHash>
#include <QObject>

class QTcpSocket;

// The connections to the issue computers: one TCP connection per registered
// computer id (the socket table S_computer), made when the registry is read
// and repaired on demand. Key requests for a computer whose connection is
// still being made wait for it here, in order.
class IssuePool : public QObject
{
    Q_OBJECT
public:
    // What became of a forwarded key request.
    enum class Delivery {
        Sent,        // written to the computer's connection
        Waiting,     // waits for the connect under way, then goes out
        Unreachable, // the computer cannot be reached: stored only
    };
    Q_ENUM(Delivery)

    explicit IssuePool(QObject *parent = nullptr);

    // The port the issue computers listen on (`cport`).
    void setPort(int port) { m_port = port; }
    // Connects to each registry row whose id is a whole number; a name that
    // does not resolve is reached at the row's IP address, when it has one.
    void connectAll(const QList<ComputerRow> &rows);
    // Drops every connection and what waits for them (the server became
    // the standby).
    void dropAll();
    // Hands the key request as received to computer `id`, reached under
    // `name`; a computer renamed in the registry is reached anew.
    QCoro::Task<Delivery> forward(int id, QString name, QByteArray received);
    // The ids of the computers with a connection (made or under way).
    QList<int> computers() const { return m_sockets.keys(); }
    // Each computer's connection: its name, whether it is up, and how many
    // key requests wait for it.
    struct State
    {
        int id = 0;
        QString name;
        bool up = false;
        int waiting = 0;
        QString failure; // why its last connect failed, in words; empty once it is up
    };
    QList<State> states() const;

private:
    QTcpSocket *connectTo(int id, const QString &name);
    void release(QTcpSocket *socket);
    void sendHeld(int id, QTcpSocket *socket);

    int m_port = 0;
    QHash<int, QTcpSocket *> m_sockets;
    // Key requests of each computer id that wait for its connection.
    QHash<int, QByteArrayList> m_heldForConnect;
    // The registered IP address of each computer id (computerip), as read.
    QHash<int, QString> m_addresses;
    // Why each computer's last connect failed (none since it came up).
    QHash<int, QString> m_failures;
};
