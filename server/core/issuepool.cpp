#include "server/core/issuepool.h"

#include "common/handontls.h"
#include "common/linkrecord.h"
#include "server/core/corelogging.h"
#include "server/core/requeststore.h"

#include <QDateTime>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

namespace
{
// A text's identity on the hand-on: its row id, then SOH, then the text.
constexpr char SOH = 0x01;

qint64 nowMs()
{
    return MonotonicMs();
}
qint64 wallMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}
} // namespace

IssuePool::IssuePool(RequestStore *store, QObject *parent) : QObject(parent), m_store(store)
{
    m_markTimer = new QTimer(this);
    m_markTimer->setSingleShot(true);
    m_markTimer->setInterval(MarkAfterMs);
    connect(m_markTimer, &QTimer::timeout, this, &IssuePool::flushMarks);
    m_tick = new QTimer(this);
    m_tick->setInterval(1000);
    connect(m_tick, &QTimer::timeout, this, &IssuePool::tick);
}

IssuePool::~IssuePool()
{
    for (Desk &d : m_desks) {
        if (d.socket)
            release(d.socket);
    }
}

IssuePool::Desk &IssuePool::desk(int id)
{
    auto it = m_desks.find(id);
    if (it == m_desks.end()) {
        it = m_desks.insert(id, Desk{});
        it->id = id;
    }
    if (!m_tick->isActive())
        m_tick->start();
    return *it;
}

bool IssuePool::isUp(const Desk &d) const
{
    return d.socket && d.ready && d.socket->state() == QAbstractSocket::ConnectedState;
}

void IssuePool::release(QTcpSocket *socket)
{
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void IssuePool::setTls(const std::optional<QSslConfiguration> &config, const QString &refused)
{
    const bool changed = config.has_value() != m_tls.has_value() || refused != m_tlsRefused ||
                         (config && *config != *m_tls);
    m_tls = config;
    m_tlsRefused = refused;
    if (!changed)
        return;
    // Connections made the old way are made anew.
    for (Desk &d : m_desks) {
        if (d.socket) {
            release(d.socket);
            d.socket = nullptr;
            d.ready = false;
            d.lastTryMs = 0;
        }
    }
}

void IssuePool::connectTo(Desk &d, const QString &host)
{
    if (!m_tlsRefused.isEmpty()) {
        if (d.socket)
            release(d.socket);
        d.socket = nullptr;
        d.ready = false;
        d.lastTryMs = nowMs();
        d.failure = QStringLiteral("TLS settings: ") + m_tlsRefused;
        noteWaiting(d);
        return;
    }
    if (d.socket)
        release(d.socket);
    QTcpSocket *socket = nullptr;
    if (m_tls) {
        auto *tls = new QSslSocket(this);
        tls->setSslConfiguration(*m_tls);
        socket = tls;
    } else {
        socket = new QTcpSocket(this);
    }
    d.socket = socket;
    d.ready = false;
    d.tlsErrors.clear();
    d.connectStartedMs = d.lastTryMs = nowMs();
    d.inFlight = 0;
    d.sentUpTo = 0;
    d.confirmations.clear();
    const int id = d.id;
    // What a desk sends is its confirmations; a desk may not make this
    // server hold more of it than a bound.
    socket->setReadBufferSize(MaxConfirmBytes);
    // S_computerError: errors of pool sockets end the connection; what waits
    // for it stays waiting and goes out once the desk is reached.
    connect(socket, &QTcpSocket::errorOccurred, this,
            [this, id, socket, host](QAbstractSocket::SocketError error) {
                auto it = m_desks.find(id);
                if (it == m_desks.end() || it->socket != socket)
                    return;
                // A desk whose name nobody resolves (hotel networks often have no
                // names for desk computers) is reached at its registered address.
                if (error == QAbstractSocket::HostNotFoundError && !it->address.isEmpty() &&
                    host.compare(it->address, Qt::CaseInsensitive) != 0) {
                    qCInfo(lcPool,
                           "Issue computer %d: the name %s is not known; reaching it at its "
                           "registered address %s",
                           id, qPrintable(host), qPrintable(it->address));
                    connectTo(*it, it->address);
                    return;
                }
                const bool handshake = error == QAbstractSocket::SslHandshakeFailedError ||
                                       error == QAbstractSocket::SslInternalError ||
                                       error == QAbstractSocket::SslInvalidUserDataError;
                failed(id, socket,
                       handshake
                           ? QStringLiteral("TLS: ") +
                                 (it->tlsErrors.isEmpty() ? socket->errorString() : it->tlsErrors)
                           : socket->errorString());
            });
    connect(socket, &QTcpSocket::readyRead, this,
            [this, id, socket] { readConfirmations(id, socket); });
    const quint16 port =
        m_port > 0 && m_port <= 65535 ? quint16(m_port) : 0; // 0 is reported as an error
    if (auto *tls = qobject_cast<QSslSocket *>(socket)) {
        // The desk's certificate must name the computer as registered, also
        // when it is reached at its address.
        connect(tls, &QSslSocket::sslErrors, this, [this, id, tls](const QList<QSslError> &errors) {
            auto it = m_desks.find(id);
            if (it != m_desks.end() && it->socket == tls)
                it->tlsErrors = HandOnTls::Describe(errors);
        });
        connect(tls, &QSslSocket::encrypted, this, [this, id, socket] { connected(id, socket); });
        tls->connectToHostEncrypted(host, port, d.name);
    } else {
        connect(socket, &QTcpSocket::connected, this,
                [this, id, socket] { connected(id, socket); });
        socket->connectToHost(host, port);
    }
}

void IssuePool::connected(int id, QTcpSocket *socket)
{
    auto it = m_desks.find(id);
    if (it == m_desks.end() || it->socket != socket)
        return;
    Desk &d = *it;
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    d.ready = true;
    // A desk's certificate that will soon expire is said once per connection.
    d.certificateWarning.clear();
    if (auto *tls = qobject_cast<QSslSocket *>(socket)) {
        const QDateTime expires = tls->peerCertificate().expiryDate();
        if (expires.isValid() &&
            QDateTime::currentDateTimeUtc().daysTo(expires) <= HandOnTls::ExpiryWarningDays) {
            d.certificateWarning =
                QStringLiteral(
                    "its certificate expires on %1: make it anew (ifserver-certs desk %2)")
                    .arg(expires.toString(Qt::ISODate), d.name);
            qCWarning(lcPool, "Issue computer %d (%s): %s", d.id, qPrintable(d.name),
                      qPrintable(d.certificateWarning));
        }
    }
    d.failure.clear();
    d.lastProgressMs = nowMs();
    // What waits for the desk goes out anew, oldest first, as the database
    // has it: texts sent on an earlier connection may never have arrived.
    if (m_store->keepsWaiting())
        load(d, 0);
    else
        sendMore(d);
}

void IssuePool::failed(int id, QTcpSocket *socket, const QString &why)
{
    auto it = m_desks.find(id);
    if (it == m_desks.end() || it->socket != socket)
        return;
    Desk &d = *it;
    // A connection that was up and dropped is made again at once (by the
    // next text, or the next tick while texts wait); failed connects are
    // tried again only every RetryMs.
    if (d.ready)
        d.lastTryMs = 0;
    d.failure = why;
    d.socket = nullptr;
    d.ready = false;
    d.inFlight = 0;
    d.sentUpTo = 0;
    release(socket);
    qCDebug(lcPool, "Issue computer %d (%s, port %d): %s", id, qPrintable(d.name), m_port,
            qPrintable(why));
    noteWaiting(d);
}

void IssuePool::noteWaiting(Desk &d)
{
    if (d.total <= 0 || isUp(d) || d.failure.isEmpty() || d.outageWarned)
        return;
    d.outageWarned = true;
    d.outageSinceMs = nowMs();
    qCWarning(lcPool,
              "Issue computer %d (%s, port %d): %s; %lld text(s) wait for it and go out once it is "
              "reached",
              d.id, qPrintable(d.name), m_port, qPrintable(d.failure),
              static_cast<long long>(d.total));
    Q_EMIT waitingChanged();
}

void IssuePool::noteReached(Desk &d)
{
    if (d.total > 0 || !d.outageWarned)
        return;
    d.outageWarned = false;
    qCInfo(lcPool,
           "Issue computer %d (%s) is reached again: every text that waited for it is delivered "
           "(after %lld s)",
           d.id, qPrintable(d.name), static_cast<long long>((nowMs() - d.outageSinceMs) / 1000));
    Q_EMIT waitingChanged();
}

void IssuePool::readConfirmations(int id, QTcpSocket *socket)
{
    auto it = m_desks.find(id);
    if (it == m_desks.end() || it->socket != socket) {
        socket->readAll();
        return;
    }
    Desk &d = *it;
    d.confirmations += socket->readAll();
    // Each confirmation is ACK, a row id and ETX; anything else is dropped.
    qsizetype start = 0;
    for (qsizetype etx = d.confirmations.indexOf(Link::ETX); etx >= 0;
         etx = d.confirmations.indexOf(Link::ETX, start)) {
        QByteArray piece = d.confirmations.mid(start, etx - start);
        start = etx + 1;
        const qsizetype ack = piece.lastIndexOf(Link::ACK);
        if (ack < 0)
            continue;
        bool ok = false;
        const qint64 rowId = piece.mid(ack + 1).toLongLong(&ok, 10);
        if (ok && rowId > 0)
            confirmed(d, rowId);
    }
    d.confirmations.remove(0, start);
    if (d.confirmations.size() > 64)
        d.confirmations.clear(); // no confirmation is this long
    sendMore(d);
    if (d.backlog && !d.loading && d.texts.size() < PageSize)
        load(d, d.upTo);
    noteReached(d);
}

void IssuePool::settleTotal(Desk &d)
{
    // Unless more wait in the database than are held (or a read is under
    // way), every waiting text is held: the count is exact again.
    if (!d.backlog && !d.loading && d.retryAfterId < 0)
        d.total = d.texts.size();
    else
        d.total = std::max<qint64>(d.total, d.texts.size());
}

void IssuePool::confirmed(Desk &d, qint64 rowId)
{
    // Only a text that this desk was sent counts: a desk cannot mark
    // another desk's texts delivered.
    auto it = d.texts.find(rowId);
    if (it == d.texts.end() || rowId > d.sentUpTo)
        return;
    d.texts.erase(it);
    if (d.loading)
        d.confirmedWhileLoading.insert(rowId);
    d.inFlight = std::max(0, d.inFlight - 1);
    --d.total;
    settleTotal(d);
    ++d.delivered;
    d.lastProgressMs = nowMs();
    m_toMark.append(rowId);
    if (m_toMark.size() >= PageSize)
        flushMarks();
    else if (!m_markTimer->isActive())
        m_markTimer->start();
}

void IssuePool::flushMarks()
{
    m_markTimer->stop();
    if (m_toMark.isEmpty())
        return;
    m_store->markDelivered(std::exchange(m_toMark, {}), this, [](bool) {});
}

void IssuePool::load(Desk &d, qint64 afterId)
{
    if (d.loading || !m_store->keepsWaiting())
        return;
    // Marks asked before the page is read are in it.
    flushMarks();
    d.loading = true;
    d.confirmedWhileLoading.clear();
    const int id = d.id;
    const quint64 generation = m_generation;
    QTcpSocket *socket = d.socket;
    m_store->loadWaiting(
        d.name, afterId, PageSize, this,
        [this, id, generation, socket, afterId](const DatabaseWorker::Waiting &page) {
            if (generation == m_generation)
                loaded(id, socket, afterId, page);
        });
}

void IssuePool::loaded(int id, QTcpSocket *socket, qint64 afterId,
                       const DatabaseWorker::Waiting &page)
{
    auto it = m_desks.find(id);
    if (it == m_desks.end())
        return;
    Desk &d = *it;
    d.loading = false;
    if (!page.ok) {
        // Once a second while the database is away: the first says why.
        if (d.retryAfterId < 0)
            qCWarning(lcPool,
                      "Issue computer %d (%s): the texts that wait for it cannot be read: %s; "
                      "trying again",
                      id, qPrintable(d.name), qPrintable(page.error));
        d.retryAfterId = afterId; // read again at the next tick
        return;
    }
    if (d.retryAfterId >= 0)
        qCInfo(lcPool, "Issue computer %d (%s): the texts that wait for it are read", id,
               qPrintable(d.name));
    d.retryAfterId = -1;
    if (afterId == 0) {
        // The database's view replaces what was held: the connection it was
        // asked for sends everything again.
        d.texts.clear();
        d.total = page.total;
        d.upTo = 0;
        if (socket == d.socket) {
            d.sentUpTo = 0;
            d.inFlight = 0;
        }
    }
    for (const WaitingText &t : page.texts) {
        d.upTo = std::max(d.upTo, t.id);
        if (!d.confirmedWhileLoading.contains(t.id))
            d.texts.insert(t.id, {t.text, t.storedAtMs});
    }
    d.confirmedWhileLoading.clear();
    d.backlog = page.texts.size() >= PageSize;
    settleTotal(d);
    if (d.total > 0 && !d.socket && nowMs() - d.lastTryMs >= RetryMs)
        connectTo(d, d.name);
    sendMore(d);
    noteWaiting(d);
    noteReached(d);
}

void IssuePool::sendMore(Desk &d)
{
    if (!isUp(d) || d.loading)
        return;
    const int before = d.inFlight;
    for (auto it = d.texts.upperBound(d.sentUpTo); it != d.texts.end() && d.inFlight < MaxInFlight;
         ++it) {
        // Buffered: the bytes go out when the event loop next turns, so the
        // key answer that follows a hand-on does not wait for this write.
        d.socket->write(QByteArray::number(it.key()) + SOH + Link::Terminated(it->text));
        d.sentUpTo = it.key();
        ++d.inFlight;
        if (it.key() <= d.highestSent)
            ++d.resent;
        d.highestSent = std::max(d.highestSent, it.key());
    }
    if (before == 0 && d.inFlight > 0)
        d.lastProgressMs = nowMs();
}

void IssuePool::tick()
{
    const qint64 now = nowMs();
    for (Desk &d : m_desks) {
        const bool waiting = d.total > 0 || !d.texts.isEmpty();
        if (d.socket && !d.ready && now - d.connectStartedMs >= ConnectTimeoutMs) {
            failed(d.id, d.socket,
                   d.socket->state() == QAbstractSocket::ConnectedState
                       ? QStringLiteral("TLS handshake timed out")
                       : QStringLiteral("Connection timed out"));
        } else if (isUp(d) && d.inFlight > 0 && now - d.lastProgressMs >= ConfirmTimeoutMs) {
            failed(d.id, d.socket,
                   QStringLiteral("The issue computer confirmed nothing for %1 s")
                       .arg(ConfirmTimeoutMs / 1000));
        }
        if (!d.socket && waiting && now - d.lastTryMs >= RetryMs)
            connectTo(d, d.name);
        if (d.retryAfterId >= 0 && !d.loading)
            load(d, d.retryAfterId);
        else if (d.backlog && !d.loading && d.texts.size() < PageSize)
            load(d, d.upTo);
    }
}

void IssuePool::dropAll()
{
    ++m_generation;
    for (Desk &d : m_desks) {
        if (d.socket)
            release(d.socket);
    }
    m_desks.clear();  // their texts stay waiting in the database
    m_toMark.clear(); // sent again by the server that takes over; stored once
    m_markTimer->stop();
    m_tick->stop();
}

bool IssuePool::reconnect(int id, bool forget)
{
    auto it = m_desks.find(id);
    if (it == m_desks.end())
        return false;
    Desk &d = *it;
    if (forget) {
        d.texts.clear();
        d.total = 0;
        d.upTo = 0;
        d.backlog = false;
    }
    connectTo(d, d.name);
    if (forget)
        load(d, 0);
    noteWaiting(d);
    return true;
}

void IssuePool::connectAll(const QList<ComputerRow> &rows)
{
    for (const ComputerRow &row : rows) {
        bool ok = false;
        const int id = row.computerid.trimmed().toInt(&ok, 10);
        if (!ok) // this row gets no socket
            continue;
        Desk &d = desk(id);
        d.name = row.computername;
        d.address = row.computerip.trimmed();
        connectTo(d, d.name);
        load(d, 0);
    }
}

IssuePool::Delivery IssuePool::forward(int id, const QString &name, qint64 rowId,
                                       const QByteArray &text)
{
    Desk &d = desk(id);
    // A connection made to the registered address serves the name as well.
    const bool renamed = !d.name.isEmpty() && d.name.compare(name, Qt::CaseInsensitive) != 0;
    if (d.name.isEmpty() || renamed)
        d.name = name;
    if (rowId <= 0) {
        // A row that could not be told apart: handed on once, unconfirmed.
        if (isUp(d))
            d.socket->write(Link::Terminated(text));
        return isUp(d) ? Delivery::Sent : Delivery::Waiting;
    }
    if (rowId > d.upTo) { // else read from the database already
        ++d.total;
        if (!d.loading && !d.backlog && d.texts.size() < MaxHeld) {
            d.texts.insert(rowId, {text, wallMs()});
            d.upTo = rowId;
        } else if (!d.loading) {
            if (m_store->keepsWaiting()) {
                d.backlog = true; // read from the database once those held are delivered
            } else {
                --d.total;
                qCWarning(
                    lcPool,
                    "Issue computer %d (%s): %d texts wait for it already; this one is not kept",
                    id, qPrintable(d.name), MaxHeld);
            }
        }
    }
    if (renamed || !d.socket) {
        if (renamed || nowMs() - d.lastTryMs >= RetryMs || d.failure.isEmpty())
            connectTo(d, d.name);
    }
    sendMore(d);
    noteWaiting(d);
    return isUp(d) && d.sentUpTo >= rowId ? Delivery::Sent : Delivery::Waiting;
}

bool IssuePool::waits(int id, qint64 rowId) const
{
    const auto it = m_desks.constFind(id);
    if (it == m_desks.cend() || it->confirmedWhileLoading.contains(rowId))
        return false;
    return it->texts.contains(rowId) || (it->backlog && rowId > it->upTo);
}

QList<IssuePool::State> IssuePool::states() const
{
    QList<State> out;
    const qint64 now = wallMs();
    for (const Desk &d : m_desks) {
        State s;
        s.id = d.id;
        s.name = d.socket && !d.socket->peerName().isEmpty() ? d.socket->peerName() : d.name;
        s.up = isUp(d);
        s.waiting = std::max<qint64>(d.total, d.texts.size());
        if (!d.texts.isEmpty())
            s.oldestAgeMs = std::max<qint64>(0, now - d.texts.first().storedAtMs);
        else if (s.waiting > 0)
            s.oldestAgeMs = 0;
        s.failure = s.up ? QString() : d.failure;
        s.delivered = d.delivered;
        s.resent = d.resent;
        s.certificate = d.certificateWarning;
        out.append(s);
    }
    std::sort(out.begin(), out.end(), [](const State &a, const State &b) { return a.id < b.id; });
    return out;
}
