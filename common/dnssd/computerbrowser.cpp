/*
 * Collects computer names by browsing three DNS-SD service types through Avahi over D-Bus. Browse
 * creates a BrowseRun, which prepares one Avahi service browser per type, connects that browser's
 * ItemNew, AllForNow and Failure signals, and only then starts it. Names gather per type in
 * m_found. When every browser has reported, or the time limit fires, finish frees the browsers and
 * resumes the awaiting coroutine from the event loop.
 */
#include "common/dnssd/computerbrowser.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTimer>
#include <coroutine>
#include <memory>

Q_LOGGING_CATEGORY(lcBrowse, "vantor.dnssd", QtInfoMsg)

namespace ComputerBrowser {

namespace {

const QString Service = QStringLiteral("org.freedesktop.Avahi");
const QString BrowserInterface = QStringLiteral("org.freedesktop.Avahi.ServiceBrowser");
const QStringList Types = {QString::fromLatin1(IssueClientType), QStringLiteral("_workstation._tcp"),
                           QStringLiteral("_smb._tcp")};

} // namespace

// One browse: a browser per service type; their signals come here.
class BrowseRun : public QObject
{
    Q_OBJECT
public:
    // One name list per entry of Types, in the same order.
    BrowseRun() : m_found(Types.size()) {}

    std::coroutine_handle<> waiter;
    // Set by finish; lets RunWait skip suspending when the run already ended inside start.
    bool done = false;

    void start()
    {
        QDBusConnection bus = QDBusConnection::systemBus();
        if (!bus.isConnected()) {
            qCInfo(lcBrowse, "No system bus: no computers to offer");
            finish();
            return;
        }
        // The timer belongs to this run, and finish ignores any call after the first.
        QTimer::singleShot(TimeLimitMs, this, &BrowseRun::finish);
        // Counts browsers still to report; a failed prepare, AllForNow or Failure each lowers it
        // once per browser.
        m_open = int(Types.size());
        for (const QString &type : Types) {
            // Prepared, then started: no signal can come before we listen.
            QDBusMessage prepare = QDBusMessage::createMethodCall(
                Service, QStringLiteral("/"), QStringLiteral("org.freedesktop.Avahi.Server2"),
                QStringLiteral("ServiceBrowserPrepare"));
            // Any interface and protocol, the default domain, no flags.
            prepare << int(-1) << int(-1) << type << QString() << uint(0);
            auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(prepare), this);
            connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, type, watcher] {
                watcher->deleteLater();
                const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
                if (reply.isError()) {
                    qCInfo(lcBrowse, "Avahi does not browse %s: %s", qPrintable(type),
                           qPrintable(reply.error().message()));
                    browserDone();
                    return;
                }
                // Listening is set up before Start is called on the browser path.
                listen(reply.value().path());
            });
        }
    }

    QStringList result() const
    {
        QStringList names;
        for (const QStringList &list : m_found) {
            for (const QString &name : list) {
                // Empty names are dropped and duplicates are compared case-insensitively, so the
                // first spelling found, in Types order, is kept.
                if (!name.isEmpty() && !names.contains(name, Qt::CaseInsensitive))
                    names << name;
            }
        }
        return names;
    }

public Q_SLOTS:
    void itemNew(int, int, const QString &name, const QString &type, const QString &, uint)
    {
        // Maps the signal's type to its list; a type not in Types is ignored.
        const qsizetype index = Types.indexOf(type);
        if (index < 0)
            return;
        // Workstation instance names carry a bracketed suffix, which WorkstationHost strips.
        m_found[index] << (type == QLatin1String("_workstation._tcp") ? WorkstationHost(name) : name);
    }
    void allForNow(const QDBusMessage &message)
    {
        // Failure also ends up here, and a path that already reported is skipped, so each browser
        // lowers m_open at most once.
        if (m_finishedPaths.contains(message.path()))
            return;
        m_finishedPaths << message.path();
        browserDone();
    }
    void failure(const QString &error, const QDBusMessage &message)
    {
        qCInfo(lcBrowse, "A browser failed: %s", qPrintable(error));
        allForNow(message);
    }

    void finish()
    {
        if (done)
            return;
        done = true;
        QDBusConnection bus = QDBusConnection::systemBus();
        // Frees each started browser on Avahi's side without waiting for the replies.
        for (const QString &path : std::as_const(m_paths))
            bus.asyncCall(QDBusMessage::createMethodCall(Service, path, BrowserInterface, QStringLiteral("Free")));
        // exchange clears waiter, so the coroutine is resumed at most once; the zero timer runs
        // the resume from the event loop rather than inside finish.
        if (auto h = std::exchange(waiter, {}))
            QTimer::singleShot(0, [h] { h.resume(); });
    }

private:
    void listen(const QString &path)
    {
        m_paths << path;
        QDBusConnection bus = QDBusConnection::systemBus();
        // Signals are matched by this browser's object path, so the run hears only its own
        // browsers.
        bus.connect(Service, path, BrowserInterface, QStringLiteral("ItemNew"), this,
                    SLOT(itemNew(int, int, QString, QString, QString, uint)));
        bus.connect(Service, path, BrowserInterface, QStringLiteral("AllForNow"), this,
                    SLOT(allForNow(QDBusMessage)));
        bus.connect(Service, path, BrowserInterface, QStringLiteral("Failure"), this,
                    SLOT(failure(QString, QDBusMessage)));
        bus.asyncCall(QDBusMessage::createMethodCall(Service, path, BrowserInterface, QStringLiteral("Start")));
    }
    void browserDone()
    {
        // Reaching zero after the time limit has already ended the run does nothing, because
        // finish returns when done is set.
        if (--m_open <= 0)
            finish();
    }

    QList<QStringList> m_found; // per type, in the order of Types
    QStringList m_paths;
    QStringList m_finishedPaths;
    int m_open = 0;
};

namespace {
struct RunWait
{
    BrowseRun *run;
    // Ready at once when start already finished, for example without a system bus.
    bool await_ready() const noexcept { return run->done; }
    void await_suspend(std::coroutine_handle<> h) const noexcept { run->waiter = h; }
    void await_resume() const noexcept {}
};
} // namespace

QString WorkstationHost(const QString &instanceName)
{
    // Matches a trailing bracketed group of hex digits and colons with its surrounding spaces, so
    // "pc1 [aa:bb]" gives "pc1".
    static const QRegularExpression mac(QStringLiteral("\\s*\\[[0-9A-Fa-f:]*\\]\\s*$"));
    QString host = instanceName;
    host.remove(mac);
    return host.trimmed();
}

QCoro::Task<QStringList> Browse()
{
    // The deleter calls deleteLater, so the run is destroyed from the event loop after Browse is
    // done with it.
    std::unique_ptr<BrowseRun, void (*)(BrowseRun *)> run(new BrowseRun, [](BrowseRun *r) { r->deleteLater(); });
    run->start();
    RunWait wait{run.get()};
    // Suspends until finish resumes it; it is skipped when the run is already done.
    co_await wait;
    const QStringList names = run->result();
    co_return names;
}

} // namespace ComputerBrowser

#include "computerbrowser.moc"
