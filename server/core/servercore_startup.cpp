// Start-up, the settings, exit and the close handling.
#include "server/core/servercore.h"

#include "common/delay.h"
#include "common/handontls.h"
#include "server/core/corelogging.h"
#include "server/core/databaseclaim.h"
#include "server/core/retention.h"
#include "server/core/hmslink.h"
#include "server/core/inboundrelay.h"
#include "server/core/issuepool.h"
#include "server/core/trafficlog.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QPointer>

void ServerCore::loadSettings()
{
    QStringList problems;
    m_settings = TheSystem::ReadSettings(&problems, m_edition);
    for (const QString &problem : std::as_const(problems))
        qCWarning(lcConfig, "%s", qPrintable(problem));
    m_settingsProblems = problems;
    m_settingsRefused.clear();
    applySettings();
}

void ServerCore::applySettings()
{
    m_hms->setTarget(m_settings.fserver, m_settings.fport);
    m_pool->setPort(m_settings.cport);
    applyHandOnTls();
    m_store->setTarget(databaseTarget());
    m_inbound->setSettings(m_settings); // the allow list follows the HMS host
    m_retention->setKeepDays(m_settings.keepDays);
    Q_EMIT settingsLoaded();
}

void ServerCore::applyHandOnTls()
{
    m_handOn.clear();
    m_handOnWarning.clear();
    m_handOnExpires = {};
    // Only the full edition hands on texts: every other edition leaves the description, the
    // warning and the expiry empty, since the three were cleared just above.
    if (m_edition != ServerEdition::Full)
        return; // the plain edition hands nothing on
    const HandOnTls::Loaded tls = HandOnTls::Load(m_settings.tls, HandOnTls::Role::Server);
    // Three outcomes: a loaded configuration gives TLS with its subject and expiry, problems give
    // a refusal whose first problem the pool keeps, and no files at all give plain TCP with the
    // not-authenticated warning.
    if (tls.config) {
        m_handOn = QStringLiteral("TLS, this server's certificate %1, valid until %2")
                       .arg(tls.subject, tls.expires.toString(Qt::ISODate));
        m_handOnWarning = HandOnTls::ExpiryWarning(tls);
        m_handOnExpires = tls.expires;
        if (!m_handOnWarning.isEmpty())
            qCWarning(lcConfig, "%s: %s", qPrintable(TheSystem::SettingsPath()),
                      qPrintable(m_handOnWarning));
        m_pool->setTls(tls.config, {});
    } else if (!tls.problems.isEmpty()) {
        // Named above with the other settings problems: nothing is handed
        // on unprotected; the texts wait until the files are mended.
        m_handOn = QStringLiteral("TLS, refused");
        m_handOnWarning = tls.problems.join(QStringLiteral("; "));
        // Without a configuration but with a reason, the pool holds what waits to be handed on
        // rather than sending it in the clear.
        m_pool->setTls(std::nullopt, tls.problems.first());
    } else {
        m_handOn = QStringLiteral("plain TCP");
        m_handOnWarning = QLatin1String(HandOnTls::NotAuthenticated);
        qCWarning(lcConfig, "%s: tls_ca, tls_cert and tls_key are not set: %s",
                  qPrintable(TheSystem::SettingsPath()), HandOnTls::NotAuthenticated);
        m_pool->setTls(std::nullopt, {});
    }
}

ServerCore::Reload ServerCore::reloadSettings()
{
    // Either nothing changes and the problems are returned, or the file is taken except for the
    // keys that only a start reads, which keep their value in force and are listed in
    // needsRestart.
    Reload report;
    // A key left out takes its default, as at a start (the settings window
    // writes only its own keys); values that are wrong and keys that are
    // no setting (a typo) are problems.
    QStringList problems, missing;
    TheSystem::Settings next = TheSystem::ReadSettings(&problems, m_edition, &missing);
    for (const QString &key : std::as_const(missing))
        qCWarning(lcConfig, "%s", qPrintable(key));
    // Advice on a hand-on left without TLS is no fault of the file.
    const bool noTls = next.tls.ca.isEmpty() && next.tls.cert.isEmpty() && next.tls.key.isEmpty();
    // The advice about a missing TLS setup comes from the same loader as at a start, so its texts
    // can be matched exactly against the problems and dropped from the refusal.
    const QStringList advice = noTls && m_edition == ServerEdition::Full
                                   ? HandOnTls::Load(next.tls, HandOnTls::Role::Server).problems
                                   : QStringList();
    for (const QString &problem : std::as_const(problems)) {
        if (!advice.contains(problem))
            report.problems << problem;
    }
    if (!report.problems.isEmpty()) {
        // A file with problems changes nothing: a typo must not move the
        // link to another port.
        report.applied = false;
        m_settingsRefused = report.problems;
        for (const QString &problem : std::as_const(report.problems))
            qCWarning(lcConfig, "Settings not applied: %s", qPrintable(problem));
        qCWarning(lcConfig, "The settings in force stay until a reload without problems.");
        return report;
    }
    // What only a start takes up: the listener's port, the database and
    // the site's pairing stay as they are, and are named.
    const auto keep = [&report](const char *key, auto &now, const auto &in, const QString &from,
                                const QString &to) {
        // Each call compares the file's value with the one in force and, when they differ, puts
        // the old value back into kept. For example, sport 9001 in the file against 9000 in force
        // records "sport (9001 -> 9000)" and kept.sport stays 9000.
        if (now == in)
            return;
        report.needsRestart << QStringLiteral("%1 (%2 -> %3)").arg(QLatin1String(key), from, to);
        now = in;
    };
    TheSystem::Settings kept = next;
    const TheSystem::Settings &old = m_settings;
    keep("sport", kept.sport, old.sport, QString::number(next.sport), QString::number(old.sport));
    keep("conn_type", kept.conn_type, old.conn_type, QString::number(next.conn_type),
         QString::number(old.conn_type));
    keep("database", kept.database, old.database, next.database, old.database);
    keep("driver", kept.server.driver, old.server.driver, next.server.driver, old.server.driver);
    keep("Data Source", kept.server.dataSource, old.server.dataSource, next.server.dataSource,
         old.server.dataSource);
    keep("Initial Catalog", kept.server.initialCatalog, old.server.initialCatalog,
         next.server.initialCatalog, old.server.initialCatalog);
    keep("User ID", kept.server.userId, old.server.userId, next.server.userId, old.server.userId);
    keep("password", kept.server.password, old.server.password, QStringLiteral("(new)"),
         QStringLiteral("(old)"));
    // Before start decides the pairing, standby is taken like any other setting; afterwards it is
    // compared with the pairing the role really has, not with the stored value.
    if (m_roleDecided)
        keep("standby", kept.standby, m_role->paired(), QString::number(next.standby),
             QString::number(m_role->paired()));
    // An entry whose first word is password is cut down to the bare key, so no value of it appears
    // in the report.
    for (QString &key : report.needsRestart)
        key = key.section(QLatin1Char(' '), 0, 0) == QLatin1String("password")
                  ? QStringLiteral("password")
                  : key;
    // The two descriptions are compared line by line at the same index, and only the indexes
    // present in both. Keys reverted above are the same on both sides, so they never show up as
    // changed.
    const QStringList before = TheSystem::Describe(m_settings), after = TheSystem::Describe(kept);
    for (qsizetype i = 0; i < after.size() && i < before.size(); ++i) {
        if (before.at(i) != after.at(i))
            report.changed << after.at(i);
    }
    for (const QString &key : std::as_const(report.needsRestart))
        qCWarning(lcConfig,
                  "%s: %s changed; it needs a restart, this server keeps the value in force",
                  qPrintable(TheSystem::SettingsPath()), qPrintable(key));
    for (const QString &line : std::as_const(report.changed))
        qCInfo(lcConfig, "Reload: %s", qPrintable(line));
    m_settings = kept;
    // The missing keys and every read problem, the TLS advice among them, stay on view even though
    // the reload went through.
    m_settingsProblems = missing + problems;
    m_settingsRefused.clear();
    applySettings();
    if (m_httpPort >= 0) // once start-up opened it: a new port or host list takes effect
        openStatusPort();
    return report;
}

// Key requests stay held from the first step until the store is released after the database
// connects, on both start paths. An InUse claim returns before that release, without emitting
// started.
QCoro::Task<> ServerCore::start(StartOrder order)
{
    // Key requests that come before the database step wait for it.
    m_store->hold();
    loadSettings();
    // The database claim is made only when a name to claim under was given; a claim that cannot be
    // checked still lets the start go on.
    if (!m_claimAs.isEmpty()) {
        m_claim = std::make_unique<DatabaseClaim>();
        QString why;
        switch (m_claim->claim(databaseTarget(), m_settings.standby, m_claimAs, &why)) {
        case DatabaseClaim::Result::Claimed:
            break;
        case DatabaseClaim::Result::NotChecked:
            qCInfo(lcDb, "One server per database is not checked: %s", qPrintable(why));
            break;
        case DatabaseClaim::Result::InUse:
            why += QStringLiteral(
                ". This one does not start: stop that one first, or administer it with "
                "ifserverctl.");
            qCCritical(lcDb, "%s", qPrintable(why));
            Q_EMIT databaseInUse(why);
            co_return;
        }
    }
    m_role->setPaired(m_settings.standby);
    // In a pair, every write on the HMS link first asks the role whether it may write at that
    // moment.
    if (m_role->paired())
        m_hms->setWriteGate([role = m_role] { return role->mayWriteNow(); });
    m_roleDecided = true;
    m_store->setTarget(databaseTarget());
    m_traffic->open();
    m_hms->resetSession();
    m_computerName = QHostInfo::localHostName();

    QPointer<ServerCore> self(this);
    if (m_role->paired()) {
        // Nothing is opened towards the site before the lock says so.
        m_hms->setStandby(true);
        openStatusPort();
        co_await connectDatabase();
        // The object may be destroyed while the coroutine waits, so after each await the guarded
        // pointer is checked before any member is used.
        if (!self)
            co_return;
        m_store->release();
        co_await m_role->start(); // the active takes up its work here
        if (!self)
            co_return;
        Q_EMIT started();
        co_return;
    }

    // Without a pairing the listener opens first. DatabaseFirst activates the link only after the
    // database is connected. The other order activates the link after two seconds and connects the
    // database two seconds after that, so key requests wait in the held store until then.
    openListener();
    openStatusPort();
    if (order == StartOrder::DatabaseFirst) {
        co_await connectDatabase(); // without a database, key requests connect late
        if (!self)
            co_return;
        m_store->release();
        activateLinkAtStart();
    } else {
        co_await Delay(2000, this);
        activateLinkAtStart();
        co_await Delay(2000, this);
        co_await connectDatabase();
        if (!self)
            co_return;
        m_store->release();
    }
    Q_EMIT started();
}

// A port that cannot be opened is logged and the listener stays closed. Start-up goes on without
// throwing.
void ServerCore::openListener()
{
    QString error;
    if (startListener(&error))
        qCInfo(lcInbound, "Listening for inbound links on port %d", int(inboundPort()));
    else
        qCWarning(lcInbound, "Port %d: %s; the inbound listener stays closed", m_settings.sport,
                  qPrintable(error));
}

// Called when this server is to do the site's work. Once closing has begun it does nothing, so a
// late takeover cannot reopen the listener or the link.
void ServerCore::takeUpWork(const QList<ComputerRow> &rows)
{
    if (m_closing)
        return;
    m_hms->setStandby(false);
    m_book.registryRead(rows.size());
    m_inbound->setKnownWorkstations(rows);
    openListener();
    activateLinkAtStart();
    // Only the full edition with registered computers opens connections to them.
    if (m_edition == ServerEdition::Full && !rows.isEmpty())
        m_pool->connectAll(rows);
}

// Undoes takeUpWork: back to standby, listener closed, every pool connection dropped.
void ServerCore::dropWork()
{
    m_hms->setStandby(true);
    m_inbound->close();
    m_pool->dropAll();
}

void ServerCore::activateLinkAtStart()
{
    QString error;
    if (!m_hms->activate(&error))
        qCWarning(lcLink, "%s", qPrintable(error));
}

DatabaseTarget ServerCore::databaseTarget() const
{
    DatabaseTarget target;
    // Embedded means the full edition together with conn_type 0; any other connection type, or
    // another edition, uses the server settings.
    target.embedded = m_edition == ServerEdition::Full && m_settings.conn_type == 0;
    target.file = m_settings.database;
    // Only this exact bare name is resolved next to the executable, for example
    // /opt/app/RV3000.MDB; any other name or path is used as written.
    if (target.file == QLatin1String("RV3000.MDB"))
        target.file = QCoreApplication::applicationDirPath() + QLatin1Char('/') + target.file;
    target.server = m_settings.server;
    target.activeLock = m_role->paired();
    target.confirmedHandOn = m_edition == ServerEdition::Full;
    return target;
}

QCoro::Task<bool> ServerCore::connectDatabase()
{
    return m_store->connectDatabase();
}

void ServerCore::requestExit()
{
    m_hms->requestExit(true);
}

void ServerCore::requestExitFromTrayMenu()
{
    m_hms->requestExit(false);
}

// The first call alone does the work. Each later call returns at once, even while the first is
// still waiting.
QCoro::Task<> ServerCore::close()
{
    if (m_closing)
        co_return;
    m_closing = true;
    co_await m_hms->endSession();
    co_await m_role->stop(); // after the link end: the standby takes over only then
    // The traffic log closes last, so the exchange that ends the session is still written to it;
    // closed is emitted only after that.
    m_traffic->close();
    m_closed = true;
    Q_EMIT closed();
}
