#include "client/core/issueclient.h"

#include "client/core/cardloop.h"
#include "client/core/clientlogging.h"
#include "common/displaytext.h"
#include "client/core/keymessagelistener.h"
#include "common/linkrecord.h"
#include "client/core/messagequeue.h"
#include "common/profilefile.h"
#include "common/queuedanswer.h"
#include "common/settingsfile.h"

#include <QCoroFuture>
#include <QHostInfo>
#include <QPointer>

#include <malloc.h>

IssueClient::IssueClient(std::unique_ptr<EncoderPort> encoder, QObject *parent)
    : QObject(parent), m_computerName(QHostInfo::localHostName()), m_encoder(std::move(encoder))
{
    m_queue = new MessageQueue(this);
    m_listener = new KeyMessageListener(m_computerName, this);
    m_loop = new CardLoop(*m_encoder, *m_queue, this);
    connect(m_listener, &KeyMessageListener::received, this, [this](const QByteArray &text) { intake(text); });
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
    if (!m_listener->listen(m_settings.sport))
        Q_EMIT listenerFailed(m_settings.sport);
    QPointer<IssueClient> self(this);
    const MessageQueue::Result opened = co_await m_queue->open(m_settings.database, m_computerName);
    if (!self)
        co_return;
    if (!opened.ok)
        Q_EMIT databaseFailed(opened.error);
    countSoon();
}

QCoro::Task<> IssueClient::intake(QByteArray text)
{
    const QByteArray trimmed = Link::TrimControls(text);
    if (++m_waitingTexts == MaxWaitingTexts)
        m_listener->setPaused(true);
    QueuedAnswer<MessageQueue::Result> answer;
    m_queue->store(trimmed, answer.deliverTo(this));
    auto wait = answer.wait();
    const MessageQueue::Result stored = co_await wait; // never resumed once this client is gone
    if (--m_waitingTexts == MaxWaitingTexts / 2)
        m_listener->setPaused(false);
    if (m_waitingTexts == 0)
        m_trim->start();
    if (!stored.ok) {
        Q_EMIT historyLine(QStringLiteral("Not stored (database error: %1): ").arg(stored.error) + DisplayLine(trimmed));
        co_return;
    }
    qCDebug(lcIntake, "Stored a text of %lld bytes", static_cast<long long>(trimmed.size()));
    if (!m_count->isActive() || m_count->remainingTime() > CountSoonMs)
        countSoon();
    Q_EMIT historyLine(DisplayLine(trimmed));
}

bool IssueClient::setPort(int port, QString *error)
{
    ProfileFile ini(SettingsFile::path());
    ini.writeString("sys", "sport", QString::number(port), error);
    return m_listener->listen(port);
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
