// The core itself: its parts, how they are wired, the handler of records
// from the HMS, and the status display.
#include "server/core/servercore.h"

#include "server/core/databaseclaim.h"
#include "server/core/retention.h"
#include "server/core/servercontrol.h"

#include "common/keyrequest.h"
#include "common/linkrecord.h"
#include "common/teardown.h"
#include "server/core/corelogging.h"
#include "server/core/hmslink.h"
#include "server/core/inboundrelay.h"
#include "server/core/issuepool.h"
#include "server/core/statushttp.h"
#include "server/core/trafficlog.h"

#include <QMetaMethod>

// Parts are made in the order they need each other: the traffic log before the HMS link and the
// inbound relay that take it, the request store before the pool, the key dispatcher, the site role
// and retention that take it. Every part gets this object as parent.
ServerCore::ServerCore(QObject *parent, ServerEdition edition) : QObject(parent), m_edition(edition)
{
    m_traffic = new TrafficLog(this);
    m_hms = new HmsLink(m_traffic, this);
    m_store = new RequestStore(this);
    m_pool = new IssuePool(m_store, this);
    m_keys = new KeyDispatcher(edition, m_store, m_pool, this);
    // The HMS link hands each key request to the dispatcher through this lambda, which holds the
    // dispatcher's pointer rather than this object.
    m_hms->setKeyHandler([keys = m_keys](KeyRequest request) { return keys->answer(std::move(request)); });
    m_inbound = new InboundRelay(m_hms, m_traffic, this);
    m_role = new SiteRole(m_store, this);
    m_retention = new Retention(m_store, this);
    m_http = new StatusHttp(
        &m_book, [this] { return statusNow(); }, this);
    // The status book is fed from the parts' signals, and the status page reads that book.
    connect(m_hms, &HmsLink::upChanged, this, [this](bool up) { m_book.linkChanged(up); });
    connect(m_hms, &HmsLink::reconnectTried, this, [this] { m_book.reconnectTried(); });
    connect(m_hms, &HmsLink::linkAlive, this, [this] { m_book.linkAlive(); });
    connect(m_store, &RequestStore::connectTried, this, [this](bool ok, const QString &error) {
        m_book.databaseConnected(ok, error);
        // Retention starts only after a database connect that succeeded; a failed try leaves it
        // stopped.
        if (ok)
            m_retention->start(); // and once a day from now
    });
    connect(m_store, &RequestStore::batchStored, this,
            [this](bool ok, const QString &error) { m_book.databaseWritten(ok, error); });
    connect(m_inbound, &InboundRelay::relayed, this, [this] { m_book.textRelayed(); });
    connect(m_role, &SiteRole::lockTried, this,
            [this](const QString &error) { m_book.lockTried(error); });

    // The traffic log asks the link, whenever it needs to, how many answers are still pending.
    m_traffic->setAnswersPending([hms = m_hms] { return hms->answersPending(); });
    connect(m_traffic, &TrafficLog::statusLines, this, &ServerCore::receivedLines);
    // The task that handleHmsRecord returns is not kept here, so each record's handling runs on
    // its own.
    connect(m_hms, &HmsLink::record, this,
            [this](const QByteArray &bytes) { handleHmsRecord(bytes); });
    connect(m_hms, &HmsLink::upChanged, this, &ServerCore::hmsLinkChanged);
    connect(m_store, &RequestStore::registryRead, this, [this](const QList<ComputerRow> &rows) {
        m_book.registryRead(rows.size());
        m_inbound->setKnownWorkstations(rows);
        // The pool connects to the issue computers here only in the full edition, with a registry
        // that has rows, on a server that is not one of a pair. A paired server connects them
        // through takeUpWork once it becomes the active one.
        if (m_edition == ServerEdition::Full && !rows.isEmpty() &&
            !m_role->paired()) // the active: once it holds the lock
            m_pool->connectAll(rows);
    });
    connect(m_role, &SiteRole::becameActive, this, &ServerCore::takeUpWork);
    // A server of a pair that cannot be sure it still holds the site (it was
    // stopped or frozen, say) writes nothing on the HMS link until a check
    // says so; a lost lock drops the link with what waited.
    connect(m_hms, &HmsLink::writesHeld, m_role, &SiteRole::confirm);
    connect(m_role, &SiteRole::lockConfirmed, m_hms, &HmsLink::writeAllowed);
    connect(m_role, &SiteRole::becameStandby, this, &ServerCore::dropWork);
    // Panel 0 shows the role, and the same change goes out as roleChanged.
    connect(m_role, &SiteRole::roleChanged, this, [this](SiteRole::Role role) {
        m_book.roleChanged(role == SiteRole::Role::Standby);
        setStatusPanel(0, role == SiteRole::Role::Standby
                              ? QStringLiteral("Standby: another server is active")
                              : QStringLiteral("Active"));
        Q_EMIT roleChanged(role);
    });
    connect(m_store, &RequestStore::registryReopened, this, &ServerCore::registryReopened);
    connect(m_hms, &HmsLink::keyRequestAnswered, this, [this](const AnsweredRequest &request) {
        // A failure answer shows "scs" on panel 1, the same as sendFailureAnswer does.
        if (!request.ok)
            setStatusPanel(1, QStringLiteral("scs"));
        m_book.requestAnswered(request);
        Q_EMIT keyRequestAnswered(request.ok);
    });
}

ServerCore::~ServerCore()
{
    // Connections are cut first so that nothing emitted during teardown reaches the lambdas above.
    // The inbound relay is deleted before the other children, which QObject deletes only after
    // this body. The traffic log is closed last.
    DisconnectOwned(this);
    delete m_inbound; // its peers go first, while the state kept for them exists
    m_traffic->close();
}

QCoro::Task<> ServerCore::handleHmsRecord(QByteArray read)
{
    // A key request is parsed here once and handed on as such.
    const std::optional<KeyRequest> key = Link::ParseKeyRequest(read);
    // This is set only once answerKeyRequest has returned its task. From then on, that handler
    // gives the request's one answer, even if a later step here throws.
    bool keyHandled = false; // its handler answers it, whatever befalls it
    try {
        // A key request goes to the database first (it is only handed to
        // the database's thread there); the ACK follows at once, while the
        // row is written, and the answer once it is committed.
        std::optional<QCoro::Task<>> keyRequest;
        if (key) {
            keyRequest.emplace(m_hms->answerKeyRequest(*key));
            keyHandled = true;
        }
        m_traffic->showReceived(read);
        // The ACK carries the key request's own text, or for any other record the record without
        // its control characters.
        const QByteArray text = key ? key->text : Link::TrimControls(read);
        m_hms->acknowledge(text);
        // The key request's task is awaited only after the ACK, so the ACK never waits for the
        // database write.
        if (keyRequest)
            co_await std::move(*keyRequest);
        else
            co_await m_hms->sessionRecord(text);
    } catch (const std::exception &e) {
        // A key request's failure answer names its own WS, KC and G#; one
        // whose handler runs gets exactly one answer, from that handler.
        if (key && !keyHandled)
            sendFailureAnswer(m_keys->failureAnswerFor(*key));
        else if (!key)
            sendFailureAnswer(m_keys->failureAnswerForLast());
        // Any other record that failed is answered with the values of the last key request.
        qCWarning(lcDispatch, "A record on the HMS link: %s; %s", e.what(),
                  keyHandled ? "its key request's handler answers it"
                             : "answered with the failure answer");
    }
}

void ServerCore::setStatusPanel(int panel, const QString &text)
{
    // Any panel number other than 0 maps to panel 1; for example, 5 sets panel 1.
    m_statusPanel[panel == 0 ? 0 : 1] = text;
    Q_EMIT statusPanelChanged(panel == 0 ? 0 : 1, text);
}

void ServerCore::connectNotify(const QMetaMethod &signal)
{
    // Status memo lines are made only once something takes them.
    if (signal == QMetaMethod::fromSignal(&ServerCore::receivedLines))
        m_traffic->setStatusLinesWanted(true);
}

ServerState ServerCore::state() const
{
    return {m_settings, m_hms->awaitingLinkAlive(), m_hms->answeringLinkStart(),
            m_hms->linkEndAcknowledged(), m_hms->exitRequested()};
}

bool ServerCore::isHmsLinkUp() const
{
    return m_hms->isUp();
}
bool ServerCore::isReconnecting() const
{
    return m_hms->isReconnecting();
}
void ServerCore::startReconnecting()
{
    m_hms->startReconnecting();
}
void ServerCore::activateLink()
{
    QString error;
    if (!m_hms->activate(&error))
        qCWarning(lcLink, "The HMS link was not activated: %s", qPrintable(error));
}
void ServerCore::sendEnq()
{
    m_hms->sendControl(Link::ENQ);
}
void ServerCore::sendAck()
{
    m_hms->sendControl(Link::ACK);
}
void ServerCore::sendNak()
{
    m_hms->sendControl(Link::NAK);
}
QCoro::Task<> ServerCore::restartLinkSession()
{
    return m_hms->restartSession();
}
void ServerCore::reactivateLink()
{
    m_hms->reactivate();
}
QCoro::Task<> ServerCore::sendManualLinkEnd()
{
    return m_hms->sendManualLinkEnd();
}
QCoro::Task<> ServerCore::sendLinkStartAfter(QString host, int port)
{
    return m_hms->sendLinkStartAfter(host, port);
}

const QList<ComputerRow> &ServerCore::registryRows() const
{
    return m_store->registryRows();
}
QSqlTableModel *ServerCore::registryModel()
{
    return m_store->registryModel();
}
QList<int> ServerCore::pooledComputers() const
{
    return m_pool->computers();
}

QString ServerCore::longWaitingTexts() const
{
    QStringList desks;
    for (const IssuePool::State &s : m_pool->states()) {
        // The threshold is 60 000 ms, and the minutes shown are whole minutes from integer
        // division: 250 000 ms shows as 4 min. An age of exactly 60 000 ms is not listed.
        if (s.oldestAgeMs > 60 * 1000)
            desks << QStringLiteral("%1 text(s) wait for issue computer %2 (%3) since %4 min")
                         .arg(s.waiting)
                         .arg(s.id)
                         .arg(s.name)
                         .arg(s.oldestAgeMs / 60000);
    }
    return desks.join(QStringLiteral(", "));
}
const KeyDispatcher::KeyAnswers &ServerCore::keyAnswers() const
{
    return m_keys->keyAnswers();
}
void ServerCore::sendManualAnswer(const QString &answer)
{
    // The dispatcher frames the answer, and it is shown in the sent lines before it goes out on
    // the link.
    const QByteArray framed = m_keys->manualAnswer(answer);
    m_traffic->echoSent(framed);
    m_hms->send(framed);
}

void ServerCore::sendFailureAnswer(const QByteArray &framed)
{
    m_hms->send(framed);
    // Panel 1 shows "scs" whether or not the write reached the HMS.
    setStatusPanel(1, QStringLiteral("scs"));
}

bool ServerCore::startListener(QString *error)
{
    return m_inbound->listen(error);
}
quint16 ServerCore::inboundPort() const
{
    return m_inbound->port();
}
int ServerCore::inboundRuns() const
{
    return m_inbound->runs();
}
int ServerCore::maxInboundRuns() const
{
    return m_inbound->maxRuns();
}

quint16 ServerCore::statusPort() const
{
    return m_http->port();
}

StatusHttp::Now ServerCore::statusNow() const
{
    StatusHttp::Now now;
    // An embedded store is reported as QSQLITE, whatever server driver the target names.
    now.driver =
        m_store->target().embedded ? QStringLiteral("QSQLITE") : m_store->target().server.driver;
    for (const IssuePool::State &s : m_pool->states())
        now.computers.append({s.id, s.name, s.up, s.waiting, s.oldestAgeMs,
                              s.up ? QString() : s.failure, s.delivered, s.resent, s.certificate});
    now.inboundPeers = m_inbound->peers();
    now.handOn = m_handOn;
    now.handOnWarning = m_handOnWarning;
    now.handOnExpires = m_handOnExpires;
    now.handsOn = m_edition == ServerEdition::Full;
    // Waiting rows are listed only in the full edition. A recent request's KC is read as a decimal
    // desk id ("03" gives 3), and its row is marked when the row id is positive and the pool still
    // holds that row for the desk.
    if (now.handsOn) {
        for (const StatusBook::Request &r : m_book.lastRequests()) {
            bool numeric = false;
            const int desk = QString::fromLatin1(r.kc).toInt(&numeric);
            if (r.rowId > 0 && numeric && m_pool->waits(desk, r.rowId))
                now.waitingRows.insert(r.rowId);
        }
    }
    now.settingsProblems = m_settingsProblems;
    now.settingsRefused = m_settingsRefused;
    return now;
}

bool ServerCore::openControlSocket(QString *error)
{
    // The control object is made once; a second call listens again on the same object.
    if (!m_control)
        m_control = new ServerControl(this);
    return m_control->listen(error);
}

QString ServerCore::controlSocketPath() const
{
    // This is empty until openControlSocket has run.
    return m_control ? m_control->socketPath() : QString();
}

void ServerCore::openStatusPort()
{
    // The listener is opened again only when the port or the allow list changed. m_httpPort starts
    // at -1, so the first call always goes on.
    if (m_settings.hport == m_httpPort && m_settings.hallow == m_httpAllow)
        return;
    // The new values are kept before listening, so a failed listen is not tried again until hport
    // or hallow changes.
    m_httpPort = m_settings.hport;
    m_httpAllow = m_settings.hallow;
    QString error;
    if (!m_http->listen(m_settings.hport, m_settings.hallow, &error))
        qCWarning(lcInbound, "%s; the status page stays closed", qPrintable(error));
    else if (m_http->port())
        qCInfo(lcInbound, "Status page, health check and metrics on port %d", int(m_http->port()));
}

void ServerCore::setShowReceivedTexts(bool show)
{
    m_traffic->setShowReceived(show);
}
void ServerCore::openLogs()
{
    m_traffic->open();
}
const QStringList &ServerCore::sentLines() const
{
    return m_traffic->sentLines();
}
