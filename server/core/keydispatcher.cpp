#include "server/core/keydispatcher.h"

#include "common/failure.h"
#include "common/linkrecord.h"
#include "common/logtext.h"
#include "server/core/corelogging.h"
#include "server/core/hmslink.h"
#include "server/core/issuepool.h"
#include "server/core/requeststore.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>

#include <malloc.h>

namespace
{
// After a burst of key requests, the memory it took goes back to the
// system: a server that runs for months must not keep its peak.
constexpr int TrimAfterBurstMs = 1000;

QByteArray keyAnswer(const QByteArray &ws, const QByteArray &kc, const QByteArray &gn,
                     const QString &answer)
{
    return "KA|WS" + ws + "|KC" + kc + "|G#" + gn + answer.toLatin1();
}

// "ASOK|CTOK" of a framed key answer, for the diagnostics line.
QByteArray answerPart(const QByteArray &framed)
{
    const QByteArray text = framed.mid(1, framed.size() - 3); // the record text
    const qsizetype as = text.lastIndexOf("|AS");
    return as < 0 ? text : text.mid(as + 1).chopped(1);
}

const char *deliveryText(std::optional<IssuePool::Delivery> delivery)
{
    if (!delivery)
        return "not handed on";
    switch (*delivery) {
    case IssuePool::Delivery::Sent:
        return "handed on";
    case IssuePool::Delivery::Waiting:
        break;
    }
    return "waiting for its issue computer";
}
} // namespace

// The values of one key request, kept from its dispatch to its answer even
// when another request is handled while it waits.
struct KeyDispatcher::Request {
    KeyRequest key;
    QString computerName;
    bool stored = false;
    qint64 rowId = 0; // the stored row
    std::optional<IssuePool::Delivery> delivery;
};

KeyDispatcher::KeyDispatcher(ServerEdition edition, HmsLink *hms, RequestStore *store,
                             IssuePool *pool, QObject *parent)
    : QObject(parent), m_edition(edition), m_hms(hms), m_store(store), m_pool(pool)
{
    m_trim = new QTimer(this);
    m_trim->setSingleShot(true);
    m_trim->setInterval(TrimAfterBurstMs);
    connect(m_trim, &QTimer::timeout, this, [] { ::malloc_trim(0); });
}

void KeyDispatcher::started(qint64 bytes)
{
    ++m_waiting;
    m_waitingBytes += bytes + WaitingOverhead;
    if (m_waitingBytes > MaxWaitingBytes)
        m_hms->setReadPaused(true);
}

void KeyDispatcher::finished(qint64 bytes)
{
    --m_waiting;
    m_waitingBytes -= bytes + WaitingOverhead;
    if (m_waitingBytes <= MaxWaitingBytes)
        m_hms->setReadPaused(false);
    if (m_waiting == 0)
        m_trim->start(); // once the burst is over
}

QCoro::Task<> KeyDispatcher::handle(KeyRequest key)
{
    QElapsedTimer clock;
    clock.start();
    m_lastWs = key.ws;
    m_lastKc = key.kc;
    m_lastGn = key.gn;
    const qint64 bytes = key.readBytes;
    Request request{std::move(key), {}, false, 0, {}};
    const KeyRequest &k = request.key;
    started(bytes);
    try {
        co_await dispatch(request);
        const QByteArrayList answers = sendAnswers(request);
        finished(bytes);
        const QByteArray answer =
            answers.isEmpty() ? QByteArray("nothing") : answerPart(answers.first());
        const qint64 micros = clock.nsecsElapsed() / 1000;
        announce(request, answer, true, micros, {});
        qCInfo(lcDispatch, "%s G#%s KC%s WS%s: %s, %s; answered %s in %lld us",
               qPrintable(LogText(k.type)), qPrintable(LogText(k.gn)),
               qPrintable(LogText(k.kc)), qPrintable(LogText(k.ws)),
               request.stored
                   ? qPrintable(QStringLiteral("stored for %1").arg(request.computerName))
                   : "not stored",
               deliveryText(request.delivery), answer.constData(), static_cast<long long>(micros));
    } catch (const std::exception &e) {
        const QByteArray answer = answerPart(sendFailureAnswer(k.ws, k.kc, k.gn));
        finished(bytes);
        const qint64 micros = clock.nsecsElapsed() / 1000;
        announce(request, answer, false, micros, QString::fromUtf8(e.what()));
        // A server that lost the site to the standby has dropped its link:
        // the HMS sends the request again to the other one.
        qCWarning(lcDispatch, "G#%s KC%s WS%s: %s; %s%s%s in %lld us",
                  qPrintable(LogText(k.gn)), qPrintable(LogText(k.kc)),
                  qPrintable(LogText(k.ws)), e.what(),
                  m_hms->isUp() ? "answered " : "the HMS link is down: ", answer.constData(),
                  m_hms->isUp() ? "" : " not sent", static_cast<long long>(micros));
    }
}

void KeyDispatcher::announce(const Request &request, const QByteArray &answer, bool ok, qint64 micros,
                             const QString &cause)
{
    const KeyRequest &k = request.key;
    Q_EMIT answered({QDateTime::currentMSecsSinceEpoch(), k.type, k.gn, k.rn, k.ws, k.kc, request.computerName,
                     answer, ok, micros, request.rowId, cause});
}

QCoro::Task<> KeyDispatcher::dispatch(Request &request)
{
    const KeyRequest &k = request.key;
    const RequestStore::Stored stored = co_await m_store->store(k.kc, k.text);
    if (!stored.ok)
        throw Failure(stored.error);
    if (!stored.computer)
        co_return; // no registered computer: neither stored nor forwarded
    request.stored = true;
    request.computerName = *stored.computer;
    request.rowId = stored.id;
    if (m_edition == ServerEdition::Plain)
        co_return; // the plain edition hands nothing on
    bool ok = false;
    const int id = QString::fromLatin1(k.kc).toInt(&ok, 10);
    if (!ok)
        throw Failure("the computer id is not a whole number");
    request.delivery = m_pool->forward(id, request.computerName, stored.id, k.text);
}

QByteArrayList KeyDispatcher::sendAnswers(const Request &request)
{
    // Nobody will perform a request without an issue computer: answering it
    // OK would report a failure as success.
    if (request.computerName.isEmpty())
        throw Failure(request.stored ? "the registered issue computer has no name"
                                     : "the key request names no registered issue computer");
    const KeyAnswers &a = m_answers;
    const std::pair<bool, const QString &> switches[] = {{a.ok, a.okText},
                                                         {a.timedOut, a.timedOutText},
                                                         {a.noKey, a.noKeyText},
                                                         {a.keyError, a.keyErrorText},
                                                         {a.failed, a.failedText}};
    QByteArrayList sent;
    for (const auto &[on, answer] : switches) {
        if (on) {
            sent << Link::Frame(keyAnswer(request.key.ws, request.key.kc, request.key.gn, answer));
            m_hms->send(sent.last());
        }
    }
    return sent;
}

QByteArray KeyDispatcher::sendFailureAnswer(const QByteArray &ws, const QByteArray &kc,
                                            const QByteArray &gn)
{
    const QByteArray framed = Link::Frame(keyAnswer(ws, kc, gn, m_answers.failedText));
    m_hms->send(framed);
    Q_EMIT failureAnswerSent();
    return framed;
}

void KeyDispatcher::sendFailureAnswerForLast()
{
    sendFailureAnswer(m_lastWs, m_lastKc, m_lastGn);
}

void KeyDispatcher::sendFailureAnswerFor(const KeyRequest &request)
{
    sendFailureAnswer(request.ws, request.kc, request.gn);
}

QByteArray KeyDispatcher::sendManualAnswer(const QString &answer)
{
    const QDateTime now = QDateTime::currentDateTime();
    const QByteArray framed =
        Link::Frame("KA|WS" + m_lastWs + "|G#" + m_lastGn + answer.toLatin1() +
                    Link::DateField(now) + '|' + Link::TimeField(now) + '|');
    m_hms->send(framed);
    return framed;
}
