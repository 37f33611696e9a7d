/*
 * Announces one DNS-SD service through Avahi's D-Bus API on the system bus. publish() stores the
 * name and port and asks the Avahi server for one entry group. Later calls refill that group
 * through addService(), which sends Reset, AddService and Commit on one connection. The group's
 * StateChanged signal reaches stateChanged(), which emits established(), or failed() through
 * unavailable(). m_making stops a second group from being requested while the first is on its way,
 * and the destructor frees a group once it exists.
 */
#include "common/dnssd/servicepublisher.h"

#include "common/dnssd/computerbrowser.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcPublish, "vantor.dnssd.publish", QtInfoMsg)

namespace {
const QString Service = QStringLiteral("org.freedesktop.Avahi");
const QString GroupInterface = QStringLiteral("org.freedesktop.Avahi.EntryGroup");

QDBusMessage groupCall(const QString &path, const QString &method)
{
    return QDBusMessage::createMethodCall(Service, path, GroupInterface, method);
}
} // namespace

ServicePublisher::ServicePublisher(QObject *parent) : QObject(parent)
{
    // AddService takes the TXT records as a list of byte arrays, and QDBus can marshal that type
    // only after it is registered.
    qDBusRegisterMetaType<QList<QByteArray>>();
}

ServicePublisher::~ServicePublisher()
{
    // The Free call is sent without waiting for a reply, because the object is gone before any
    // reply could arrive.
    if (!m_group.isEmpty())
        QDBusConnection::systemBus().asyncCall(groupCall(m_group, QStringLiteral("Free")));
}

void ServicePublisher::unavailable(const QString &why)
{
    // Only the first failure in a row is logged, and failed() is still emitted each time.
    // stateChanged() clears the flag on success, so the next failure is logged again.
    if (!m_unavailable)
        qCInfo(lcPublish, "Not announced on the network (%s); the client works on without it", qPrintable(why));
    m_unavailable = true;
    Q_EMIT failed(why);
}

void ServicePublisher::publish(const QString &name, quint16 port)
{
    // The name and port are stored before any check, so a group that is still being made publishes
    // the latest values.
    m_name = name;
    m_port = port;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        unavailable(QStringLiteral("no system bus"));
        return;
    }
    if (!m_group.isEmpty()) {
        addService();
        return;
    }
    if (m_making)
        return; // the group on its way publishes the newest port
    m_making = true;
    const QDBusMessage create = QDBusMessage::createMethodCall(
        Service, QStringLiteral("/"), QStringLiteral("org.freedesktop.Avahi.Server"), QStringLiteral("EntryGroupNew"));
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(create), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        m_making = false;
        const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
        if (reply.isError()) {
            unavailable(reply.error().message());
            return;
        }
        m_group = reply.value().path();
        // The connection to StateChanged is made before addService() sends Commit, so the state
        // that the commit leads to cannot be missed.
        QDBusConnection::systemBus().connect(Service, m_group, GroupInterface, QStringLiteral("StateChanged"),
                                             this, SLOT(stateChanged(int, QString)));
        addService();
    });
}

void ServicePublisher::addService()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    // One connection keeps the order of the calls: reset, add, commit.
    bus.asyncCall(groupCall(m_group, QStringLiteral("Reset")));
    QDBusMessage add = groupCall(m_group, QStringLiteral("AddService"));
    // The arguments follow Avahi's order: interface and protocol -1 for any, flags 0, the instance
    // name, the service type, an empty domain and host for Avahi's defaults, the port, then the
    // TXT records.
    add << int(-1) << int(-1) << uint(0) << m_name << QString::fromLatin1(ComputerBrowser::IssueClientType)
        << QString() << QString() << QVariant::fromValue(quint16(m_port))
        << QVariant::fromValue(QList<QByteArray>{QByteArrayLiteral("txtvers=1")});
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(add), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        // Only AddService's reply is watched here. A name collision shows up later as a
        // StateChanged.
        if (watcher->isError())
            unavailable(watcher->error().message());
    });
    bus.asyncCall(groupCall(m_group, QStringLiteral("Commit")));
}

void ServicePublisher::stateChanged(int state, const QString &error)
{
    // Avahi's entry group states: 2 is established, 3 a collision, 4 a failure. States 0 and 1
    // (uncommitted, registering) are passed over.
    if (state == 2) {
        m_unavailable = false;
        qCInfo(lcPublish, "Announced as \"%s\" on port %u", qPrintable(m_name), unsigned(m_port));
        Q_EMIT established();
    } else if (state == 3 || state == 4) {
        unavailable(error.isEmpty() ? QStringLiteral("name collision") : error);
    }
}
