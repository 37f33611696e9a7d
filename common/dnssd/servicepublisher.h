#pragma once

#include <QObject>
#include <QString>

// Announces this issue client on the local network through Avahi's D-Bus API
// (DNS-SD): service type _vantor-client._tcp, the computer's name as the
// instance name, the key message port, TXT "txtvers=1". Publishing again
// (a new port) replaces the announcement. Without a system bus or Avahi it
// goes on silently, after one diagnostics line.
class ServicePublisher : public QObject
{
    Q_OBJECT
public:
    explicit ServicePublisher(QObject *parent = nullptr);
    ~ServicePublisher() override;

    void publish(const QString &name, quint16 port);

Q_SIGNALS:
    // Avahi answered: the announcement is out (or failed, with why).
    void established();
    void failed(const QString &why);

private Q_SLOTS:
    void stateChanged(int state, const QString &error);

private:
    void addService();
    void unavailable(const QString &why);

    QString m_group; // the entry group's object path, once made
    bool m_making = false;
    bool m_unavailable = false;
    QString m_name;
    quint16 m_port = 0;
};
