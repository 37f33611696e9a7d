// Start-up, the settings, and the database connection.
#include "server/core/servercore.h"
#include "server/core/trafficlog.h"

#include "server/core/corelogging.h"
#include "common/delay.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QHostInfo>
#include <QSqlTableModel>
#include <QTcpServer>

void ServerCore::LoadSettings()
{
    QStringList problems;
    m_state.settings = TheSystem::ReadSettings(&problems, m_edition);
    for (const QString &problem : std::as_const(problems))
        qCWarning(lcConfig, "%s", qPrintable(problem));
    m_state.awaitingLA = false;
    Q_EMIT settingsLoaded();
}

void ServerCore::ReloadSettings()
{
    LoadSettings();
    ResolveInboundAllowList(); // the HMS host may have changed
}

QCoro::Task<> ServerCore::FormCreate(StartOrder order)
{
    // Key requests that come before the database step wait for it.
    m_holdStores = true;
    try {
        LoadSettings();
        m_traffic->open();
        m_state.linkEndAcknowledged = false;
        m_state.answeringLS = false;
        m_computerName = QHostInfo::localHostName();
    } catch (const std::exception &e) {
        qCWarning(lcLink, "Start-up stopped: %s", e.what());
        ReleaseHeldStores();
        co_return; // the later steps do not happen
    }

    try {
        m_state.exitRequested = false;
        StartListener();
        qCInfo(lcInbound, "Listening for inbound links on port %d", int(SServer->serverPort()));
    } catch (const std::exception &e) {
        qCWarning(lcInbound, "Port %d: %s; the inbound listener stays closed", m_state.settings.sport, e.what());
    }

    QPointer<ServerCore> self(this);
    if (order == StartOrder::DatabaseFirst) {
        co_await ConnectDatabase(); // without a database, key requests connect late
        if (!self)
            co_return;
        ReleaseHeldStores();
        ActivateLinkAtStart();
    } else {
        co_await Delay(2000, this);
        ActivateLinkAtStart();
        co_await Delay(2000, this);
        co_await ConnectDatabase();
        if (!self)
            co_return;
        ReleaseHeldStores();
    }
    m_started = true;
    Q_EMIT started();
}

void ServerCore::ActivateLinkAtStart()
{
    try {
        ActivateLink();
    } catch (const std::exception &e) {
        qCWarning(lcLink, "%s", e.what());
    }
}

void ServerCore::ReleaseHeldStores()
{
    m_holdStores = false;
    ExpireWaitingStores(); // held past their time limit
    if (!m_pendingStores.isEmpty() && !m_storing)
        StorePending();
}

DatabaseTarget ServerCore::databaseTarget() const
{
    DatabaseTarget target;
    target.embedded = m_edition == ServerEdition::Full && m_state.settings.conn_type == 0;
    target.file = m_state.settings.database;
    if (target.file == QLatin1String("RV3000.MDB"))
        target.file = QCoreApplication::applicationDirPath() + QLatin1Char('/') + target.file;
    target.server = m_state.settings.server;
    return target;
}

QCoro::Task<bool> ServerCore::ConnectDatabase()
{
    QPointer<ServerCore> self(this);
    const DatabaseWorker::Opened opened = co_await worker->open(databaseTarget());
    if (!self)
        co_return false;
    if (opened.ok)
        connAfterConnect(opened.rows);
    co_return opened.ok;
}

void ServerCore::connAfterConnect(const QList<ComputerRow> &rows)
{
    Q_computer = rows;
    Q_computerRow = Q_computer.isEmpty() ? -1 : 0;
    ReopenRegistry();
    if (m_edition == ServerEdition::Full && !Q_computer.isEmpty())
        PreConnect();
}

void ServerCore::ReopenRegistry()
{
    // Only a registry made while the database could not be opened waits here.
    if (!m_registry || !m_registry->tableName().isEmpty())
        return;
    QSqlDatabase db = m_registry->database();
    QString error;
    if (!db.isOpen() && !Database::Open(db, &error)) {
        qCWarning(lcDb, "The registry cannot be opened: %s", qPrintable(error));
        return;
    }
    m_registry->setTable(QStringLiteral("workgroup"));
    m_registry->select();
    Q_EMIT registryReopened();
}

QSqlTableModel *ServerCore::registryModel()
{
    if (m_registry)
        return m_registry;
    // The operator's edits go through a connection of their own on this
    // thread; key requests see a saved row at their next lookup.
    m_registryConnection = QStringLiteral("ifserver-registry-%1").arg(quintptr(this), 0, 16);
    const DatabaseTarget target = databaseTarget();
    QSqlDatabase db = target.embedded ? Database::AddEmbedded(m_registryConnection, target.file)
                                      : Database::AddServer(m_registryConnection, target.server);
    QString error;
    if (!Database::Open(db, &error))
        qCWarning(lcDb, "The registry cannot be opened: %s", qPrintable(error));
    m_registry = new QSqlTableModel(this, db);
    m_registry->setEditStrategy(QSqlTableModel::OnManualSubmit);
    if (db.isOpen()) {
        m_registry->setTable(QStringLiteral("workgroup"));
        m_registry->select();
    }
    return m_registry;
}
