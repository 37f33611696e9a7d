/*
 * Reports the headless server's state to systemd through sd_notify. It sends READY when the core
 * starts, and a STATUS line built from link state, the day's key request counts, long-waiting
 * texts and refused settings. It sends RELOADING then READY around a reload and STOPPING at the
 * end, and pings the watchdog when the unit enables one. Core signals update the fields and
 * statusText composes them. A one-second single-shot timer merges bursts of answers into one
 * status, a midnight timer resets the counts, and a five-second poll resends only when the waiting
 * text changed.
 */
#include "server/service/systemdnotifier.h"

#include "server/core/corelogging.h"
#include "server/core/servercore.h"

#include <QTimer>
#include <systemd/sd-daemon.h>

namespace
{
void notify(const QString &state)
{
    // sd_notify gives a negative errno on failure; 0 (no notify socket) and positive results pass
    // silently.
    const int result = sd_notify(0, state.toUtf8().constData());
    if (result < 0)
        qCWarning(lcLink, "Cannot tell the service manager \"%s\": %s", qPrintable(state),
                  strerror(-result));
}
} // namespace

SystemdNotifier::SystemdNotifier(ServerCore *core, QObject *parent)
    : QObject(parent), m_linkSince(QDateTime::currentDateTime()), m_core(core)
{
    // The day's counts start anew at midnight.
    m_midnight = new QTimer(this);
    m_midnight->setSingleShot(true);
    connect(m_midnight, &QTimer::timeout, this, [this] {
        m_keyRequestsToday = m_failedToday = 0;
        armMidnight();
        sendStatus();
    });
    armMidnight();
    m_statusTimer = new QTimer(this);
    m_statusTimer->setSingleShot(true);
    m_statusTimer->setInterval(1000);
    connect(m_statusTimer, &QTimer::timeout, this, &SystemdNotifier::sendStatus);

    uint64_t watchdogUsec = 0;
    if (sd_watchdog_enabled(0, &watchdogUsec) > 0 && watchdogUsec > 0) {
        m_watchdogTimer = new QTimer(this);
        // Pings at half the watchdog interval, converted from µs to ms: WatchdogSec=30s gives
        // 30,000,000 µs, so a ping every 15,000 ms, never below 1 ms. One ping also goes out at
        // once.
        m_watchdogTimer->setInterval(int(qMax<uint64_t>(1, watchdogUsec / 2000)));
        connect(m_watchdogTimer, &QTimer::timeout, this, [] { sd_notify(0, "WATCHDOG=1"); });
        m_watchdogTimer->start();
        sd_notify(0, "WATCHDOG=1");
    }

    connect(core, &ServerCore::started, this,
            [this] { notify(QStringLiteral("READY=1\nSTATUS=") + statusText()); });
    connect(core, &ServerCore::hmsLinkChanged, this, &SystemdNotifier::linkChanged);
    connect(core, &ServerCore::keyRequestAnswered, this, &SystemdNotifier::keyRequestAnswered);
    connect(core, &ServerCore::roleChanged, this, [this](SiteRole::Role role) {
        m_standby = role == SiteRole::Role::Standby;
        sendStatus();
    });
    // Texts that wait long for an issue computer show in the status line.
    m_waitingTimer = new QTimer(this);
    m_waitingTimer->setInterval(5000);
    connect(m_waitingTimer, &QTimer::timeout, this, [this] {
        if (m_core->longWaitingTexts() != m_waiting)
            sendStatus();
    });
    m_waitingTimer->start();
    notify(QStringLiteral("STATUS=Starting"));
}

void SystemdNotifier::armMidnight()
{
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime next(now.date().addDays(1), QTime(0, 0));
    // Clamped to 1 s–24 h. At 23:59:59.5 the 500 ms left becomes 1000 ms, so the reset fires just
    // after midnight, and rearming then aims at the following midnight.
    m_midnight->start(int(std::clamp<qint64>(now.msecsTo(next), 1000, 24 * 3600 * 1000)));
}

QString SystemdNotifier::statusText() const
{
    // The date is added only when the link state changed on an earlier day.
    const QString since = m_linkSince.date() == QDate::currentDate()
                              ? m_linkSince.toString(QStringLiteral("HH:mm"))
                              : m_linkSince.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    // On standby the link text is replaced, but the refused-settings prefix below is still added.
    if (m_standby)
        return QStringLiteral(
                   "Standby: another server of this site is active; trying its lock every second, "
                   "%1 key requests today")
            .arg(m_keyRequestsToday);
    QString text = m_linkUp ? QStringLiteral("HMS link up since %1").arg(since)
                            : QStringLiteral("HMS link down since %1, reconnecting").arg(since);
    text += QStringLiteral(", %1 key requests today").arg(m_keyRequestsToday);
    if (m_failedToday > 0)
        text += QStringLiteral(" (%1 failed)").arg(m_failedToday);
    // Stored here so the five-second poll resends only when this text differs.
    m_waiting = m_core->longWaitingTexts();
    if (!m_waiting.isEmpty())
        text += QStringLiteral("; ") + m_waiting;
    // A reload that was refused is said first, until one is applied.
    const QStringList refused = m_core->settingsRefused();
    // Only the first refusal is shown, from its first ": " on, with a count of the rest. Three
    // entries starting "sport: not a number" give "settings not applied: not a number (and 2
    // more); …".
    if (!refused.isEmpty())
        text =
            QStringLiteral("settings not applied: %1%2; ")
                .arg(refused.first().section(QStringLiteral(": "), 1),
                     refused.size() > 1 ? QStringLiteral(" (and %1 more)").arg(refused.size() - 1)
                                        : QString()) +
            text;
    return text;
}

void SystemdNotifier::linkChanged(bool up)
{
    m_linkUp = up;
    // The time restarts on every change, even a repeat of the same state.
    m_linkSince = QDateTime::currentDateTime();
    sendStatus();
}

void SystemdNotifier::keyRequestAnswered(bool ok)
{
    ++m_keyRequestsToday;
    if (!ok)
        ++m_failedToday;
    // A running timer is not restarted, so a steady stream of answers still yields a status within
    // one second.
    if (!m_statusTimer->isActive())
        m_statusTimer->start();
}

void SystemdNotifier::sendStatus()
{
    // Stopping the timer drops a merged send that would only repeat this one.
    m_statusTimer->stop();
    notify(QStringLiteral("STATUS=") + statusText());
}

void SystemdNotifier::reloading()
{
    // RELOADING=1 wants the time of the reload as MONOTONIC_USEC.
    timespec ts = {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds and nanoseconds combined into microseconds.
    const qulonglong usec = qulonglong(ts.tv_sec) * 1000000ull + qulonglong(ts.tv_nsec / 1000);
    notify(
        QStringLiteral("RELOADING=1\nMONOTONIC_USEC=%1\nSTATUS=Reloading the settings").arg(usec));
}

void SystemdNotifier::reloaded()
{
    notify(QStringLiteral("READY=1\nSTATUS=") + statusText());
}

void SystemdNotifier::stopping()
{
    notify(QStringLiteral("STOPPING=1\nSTATUS=Stopping: link end to the HMS"));
}
