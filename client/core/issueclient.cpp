#include "client/core/issueclient.h"

#include "client/core/cardloop.h"
#include "client/core/clientlogging.h"
#include "common/displaytext.h"
#include "common/handontls.h"
#include "client/core/keymessagelistener.h"
#include "common/linkrecord.h"
#include "client/core/messagequeue.h"
#include "common/profilefile.h"
#include "common/queuedanswer.h"
#include "common/settingsfile.h"

#include <QCoroFuture>
#include <QCryptographicHash>
#include <QTcpSocket>
#include <QHostInfo>
#include <QPointer>

#include <malloc.h>

IssueClient::IssueClient(std::unique_ptr<EncoderPort> encoder, QObject *parent)
    : QObject(parent), m_computerName(QHostInfo::localHostName()), m_encoder(std::move(encoder))
{
    m_queue = new MessageQueue(this);
    m_listener = new KeyMessageListener(m_computerName, this);
    m_loop = new CardLoop(*m_encoder, *m_queue, this);
    connect(m_listener, &KeyMessageListener::received, this,
            [this](const QByteArray &text, QTcpSocket *peer) { intake(text, peer); });
    connect(m_loop, &CardLoop::historyLine, this, &IssueClient::historyLine);
    // After a burst of texts, the memory it took goes back to the system:
    // a client that runs for months must not keep its peak.
    m_trim = new QTimer(this);
    m_trim->setSingleShot(true);
    m_trim->setInterval(1000);
    connect(m_trim, &QTimer::timeout, this, [] { ::malloc_trim(0); });
    m_count = new QTimer(this);
    m_count->setSingleShot(true);
    connect(m_count, &QTimer::timeout, this, [this] { countWaiting(); });
    // A performed or skipped message (a history line of the loop) changes the count.
    connect(m_loop, &CardLoop::historyLine, this, [this] { countSoon(); });
}

QCoro::Task<> IssueClient::countWaiting()
{
    QPointer<IssueClient> self(this);
    const MessageQueue::Count counted = co_await m_queue->count();
    if (!self)
        co_return;
    if (counted.result.ok)
        Q_EMIT waitingMessages(counted.waiting);
    if (!m_closed && !m_count->isActive())
        m_count->start(WaitingCountMs);
}

IssueClient::~IssueClient()
{
    // The loop and the listener go before the queue and the encoder they use.
    delete m_loop;
    delete m_listener;
    delete m_queue;
}

QCoro::Task<> IssueClient::start()
{
    m_settings = ClientSettings::Load();
    m_encoder->open();
    m_loop->setLastCardNumber({});
    // The listener opens at once on the configured port, as Set Port would:
    // a front-desk computer that restarts must not miss key messages until
    // somebody presses the button. Without a list, only this computer may
    // send. What arrives before the database is open waits for it.
    m_listener->setAllowed(m_settings.allow);
    const HandOnTls::Loaded tls = HandOnTls::Load(m_settings.tls, HandOnTls::Role::Desk);
    m_listener->setTls(tls.config);
    m_tlsBroken = !tls.problems.isEmpty();
    if (m_tlsBroken) {
        // Broken TLS files: no key message is taken unprotected.
        for (const QString &problem : tls.problems)
            qCWarning(lcIntake, "%s: %s", qPrintable(SettingsFile::path()), qPrintable(problem));
        qCWarning(lcIntake, "The listener stays closed until the TLS settings are mended");
        Q_EMIT listenerFailed(m_settings.sport);
    } else {
        if (!tls.config)
            qCWarning(lcIntake, "%s: tls_ca, tls_cert and tls_key are not set: %s", qPrintable(SettingsFile::path()),
                      HandOnTls::NotAuthenticated);
        else if (const QString expiry = HandOnTls::ExpiryWarning(tls); !expiry.isEmpty())
            qCWarning(lcIntake, "%s", qPrintable(expiry));
        if (!m_listener->listen(m_settings.sport))
            Q_EMIT listenerFailed(m_settings.sport);
    }
    QPointer<IssueClient> self(this);
    const MessageQueue::Result opened = co_await m_queue->open(m_settings.database, m_computerName);
    if (!self)
        co_return;
    if (!opened.ok)
        Q_EMIT databaseFailed(opened.error);
    countSoon();
}

std::optional<IssueClient::Identified> IssueClient::Identify(const QByteArray &trimmed)
{
    // Up to 18 digits of a row id, then SOH: no key message starts so.
    const qsizetype soh = trimmed.indexOf('\x01');
    if (soh < 1 || soh > 18)
        return std::nullopt;
    for (qsizetype i = 0; i < soh; ++i) {
        if (trimmed.at(i) < '0' || trimmed.at(i) > '9')
            return std::nullopt;
    }
    const qint64 rowId = trimmed.left(soh).toLongLong();
    if (rowId <= 0)
        return std::nullopt;
    return Identified{rowId, Link::TrimControls(trimmed.mid(soh + 1))};
}

void IssueClient::intake(const QByteArray &text, QTcpSocket *peer)
{
    const QByteArray trimmed = Link::TrimControls(text);
    Received in{trimmed, 0, peer};
    if (const std::optional<Identified> identified = Identify(trimmed)) {
        in.text = identified->text;
        in.rowId = identified->rowId;
    }
    m_received.append(in);
    if (++m_waitingTexts == MaxWaitingTexts)
        m_listener->setPaused(true);
    if (!m_storing)
        storeReceived();
}

QCoro::Task<> IssueClient::storeReceived()
{
    m_storing = true;
    while (!m_received.isEmpty()) {
        const QList<Received> batch = std::exchange(m_received, {});
        QList<MessageQueue::Incoming> texts;
        for (const Received &in : batch) {
            // The identity: the sender's row id and the text's digest, so
            // that a row id that a new database gives again is a new text.
            const QString ident = in.rowId > 0
                                      ? QStringLiteral("%1-%2").arg(in.rowId).arg(QString::fromLatin1(
                                            QCryptographicHash::hash(in.text, QCryptographicHash::Sha1)
                                                .toHex()
                                                .left(16)))
                                      : QString();
            texts.append({in.text, ident});
        }
        QueuedAnswer<MessageQueue::Stored> answer;
        m_queue->store(texts, answer.deliverTo(this));
        auto wait = answer.wait();
        const MessageQueue::Stored stored = co_await wait; // never resumed once this client is gone
        m_waitingTexts -= int(batch.size());
        if (m_waitingTexts <= MaxWaitingTexts / 2)
            m_listener->setPaused(false);
        for (qsizetype i = 0; i < batch.size(); ++i) {
            const Received &in = batch.at(i);
            if (!stored.result.ok) {
                // Not confirmed: the interface server sends it again.
                Q_EMIT historyLine(QStringLiteral("Not stored (database error: %1): ").arg(stored.result.error) +
                                   DisplayLine(in.text));
                continue;
            }
            // Committed (or held already): the sender may let it go.
            if (in.rowId > 0 && in.peer && in.peer->state() == QAbstractSocket::ConnectedState)
                in.peer->write(Link::ACK + QByteArray::number(in.rowId) + Link::ETX);
            if (stored.duplicate.value(i)) {
                qCInfo(lcIntake, "Text %lld came again; it is stored already", static_cast<long long>(in.rowId));
                continue;
            }
            qCDebug(lcIntake, "Stored a text of %lld bytes", static_cast<long long>(in.text.size()));
            Q_EMIT historyLine(DisplayLine(in.text));
        }
        if (stored.result.ok && (!m_count->isActive() || m_count->remainingTime() > CountSoonMs))
            countSoon();
    }
    m_storing = false;
    m_trim->start();
}

bool IssueClient::setPort(int port, QString *error)
{
    ProfileFile ini(SettingsFile::path());
    ini.writeString("sys", "sport", QString::number(port), error);
    return !m_tlsBroken && m_listener->listen(port);
}

QCoro::Task<std::optional<QString>> IssueClient::clearMessages()
{
    QPointer<IssueClient> self(this);
    const MessageQueue::Result cleared = co_await m_queue->clear();
    if (self)
        countSoon();
    co_return cleared.ok ? std::nullopt : std::optional<QString>(cleared.error);
}

EncoderPort::Read IssueClient::readCard()
{
    const EncoderPort::Read read = m_encoder->read();
    if (read.status == 0 || read.status == 7)
        m_encoder->beep();
    return read;
}

void IssueClient::exit()
{
    m_listener->close();
    m_loop->stop();
    m_count->stop();
}

void IssueClient::close()
{
    if (m_closed)
        return;
    m_closed = true;
    exit();
    m_encoder->close();
}
