#pragma once

#include <QDateTime>
#include <QObject>

class QTimer;
class ServerCore;

// Tells systemd how the server is doing, through libsystemd's sd_notify:
// READY=1 once the start-up sequence is done, STATUS= with the HMS link's
// state and the day's key requests in words, RELOADING=1 and READY=1 around
// a reload, STOPPING=1 at a stop, and WATCHDOG=1 from the event loop at half
// the unit's WatchdogSec= (a hung event loop stops sending, and systemd then
// restarts the service). Outside a service manager (no NOTIFY_SOCKET) every
// call does nothing.
class SystemdNotifier : public QObject
{
    Q_OBJECT
public:
    explicit SystemdNotifier(ServerCore *core, QObject *parent = nullptr);

    void reloading();
    void reloaded();
    void stopping();

    // The status line, as systemctl status shows it.
    QString statusText() const;

private:
    void linkChanged(bool up);
    void keyRequestAnswered(bool ok);
    void sendStatus();
    void armMidnight();

    bool m_standby = false; // the standby of a site with two servers
    bool m_linkUp = false;
    QDateTime m_linkSince;
    int m_keyRequestsToday = 0;
    int m_failedToday = 0;
    QTimer *m_statusTimer = nullptr; // key request counts, at most once a second
    QTimer *m_watchdogTimer = nullptr;
    QTimer *m_midnight = nullptr;
    ServerCore *m_core = nullptr;
    mutable QString
        m_waiting; // the texts that have waited long for their issue computers, as last told
    QTimer *m_waitingTimer = nullptr;
};
