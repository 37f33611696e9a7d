/*
 * Answers one HMS key request: it is stored through RequestStore, handed to IssuePool in the full
 * edition, and turned into framed KA records carrying its own WS, KC and G#. answer runs dispatch
 * and then answers, and any exception from either becomes the single failure frame, with the
 * exception text as its cause. The last request's WS, KC and G# are kept so that failure and
 * manual answers for other records can reuse them.
 */
#include "server/core/keydispatcher.h"

#include "common/failure.h"
#include "common/linkrecord.h"
#include "server/core/issuepool.h"
#include "server/core/requeststore.h"

#include <QDateTime>

namespace
{
// The answer text follows the G# value directly, so its own leading '|' separates them: WS "1", KC
// "7", G# "3" and "|ASOK|CTOK|" give "KA|WS1|KC7|G#3|ASOK|CTOK|".
QByteArray keyAnswer(const QByteArray &ws, const QByteArray &kc, const QByteArray &gn,
                     const QString &answer)
{
    return "KA|WS" + ws + "|KC" + kc + "|G#" + gn + answer.toLatin1();
}

// "ASOK|CTOK" of a framed key answer, for the diagnostics line.
QByteArray answerPart(const QByteArray &framed)
{
    // Drops the first byte and the last two bytes of the framed record. From "...|ASOK|CTOK|", the
    // last "|AS" gives "ASOK|CTOK|", and chopped(1) leaves "ASOK|CTOK". When there is no "|AS",
    // the whole text is returned.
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

KeyDispatcher::KeyDispatcher(ServerEdition edition, RequestStore *store, IssuePool *pool, QObject *parent)
    : QObject(parent), m_edition(edition), m_store(store), m_pool(pool)
{
}

QCoro::Task<KeyAnswer> KeyDispatcher::answer(KeyRequest key)
{
    // These are recorded before dispatch, so failureAnswerForLast and manualAnswer refer to this
    // request even if it fails or is still waiting.
    m_lastWs = key.ws;
    m_lastKc = key.kc;
    m_lastGn = key.gn;
    Request request{std::move(key), {}, false, 0, {}};
    const KeyRequest &k = request.key;
    KeyAnswer answer;
    try {
        co_await dispatch(request);
        answer.frames = answers(request);
        answer.answered.ok = true;
        answer.stored = request.stored;
        answer.delivery = deliveryText(request.delivery);
    } catch (const std::exception &e) {
        answer.frames = {failureAnswer(k.ws, k.kc, k.gn)};
        answer.answered.cause = QString::fromUtf8(e.what());
    }
    AnsweredRequest &a = answer.answered;
    a.type = k.type;
    a.gn = k.gn;
    a.room = k.rn;
    a.ws = k.ws;
    a.kc = k.kc;
    a.computer = request.computerName;
    a.rowId = request.rowId;
    // Only the first frame is shown; with every switch off there are no frames, and "nothing" is
    // shown.
    a.answer = answer.frames.isEmpty() ? QByteArray("nothing") : answerPart(answer.frames.first());
    co_return answer;
}

QCoro::Task<> KeyDispatcher::dispatch(Request &request)
{
    const KeyRequest &k = request.key;
    const RequestStore::Stored stored = co_await m_store->store(k.kc, k.text);
    if (!stored.ok)
        throw Failure(stored.error);
    // answers then throws because computerName is empty, so the request gets the failure answer.
    if (!stored.computer)
        co_return; // no registered computer: neither stored nor forwarded
    request.stored = true;
    request.computerName = *stored.computer;
    request.rowId = stored.id;
    if (m_edition == ServerEdition::Plain)
        co_return; // the plain edition hands nothing on
    bool ok = false;
    // KC must be a decimal whole number ("07" gives 7). A KC such as "7A" throws here after the
    // row is already stored.
    const int id = QString::fromLatin1(k.kc).toInt(&ok, 10);
    if (!ok)
        throw Failure("the computer id is not a whole number");
    request.delivery = m_pool->forward(id, request.computerName, stored.id, k.text);
}

QByteArrayList KeyDispatcher::answers(const Request &request) const
{
    // Nobody will perform a request without an issue computer: answering it
    // OK would report a failure as success.
    if (request.computerName.isEmpty())
        throw Failure(request.stored ? "the registered issue computer has no name"
                                     : "the key request names no registered issue computer");
    const KeyAnswers &a = m_answers;
    // Each switch that is on adds one frame, in this fixed order; the defaults give a single OK
    // frame.
    const std::pair<bool, const QString &> switches[] = {{a.ok, a.okText},
                                                         {a.timedOut, a.timedOutText},
                                                         {a.noKey, a.noKeyText},
                                                         {a.keyError, a.keyErrorText},
                                                         {a.failed, a.failedText}};
    QByteArrayList frames;
    for (const auto &[on, answer] : switches) {
        if (on)
            frames << Link::Frame(keyAnswer(request.key.ws, request.key.kc, request.key.gn, answer));
    }
    return frames;
}

QByteArray KeyDispatcher::failureAnswer(const QByteArray &ws, const QByteArray &kc, const QByteArray &gn) const
{
    return Link::Frame(keyAnswer(ws, kc, gn, m_answers.failedText));
}

QByteArray KeyDispatcher::failureAnswerForLast() const { return failureAnswer(m_lastWs, m_lastKc, m_lastGn); }

QByteArray KeyDispatcher::failureAnswerFor(const KeyRequest &request) const
{
    return failureAnswer(request.ws, request.kc, request.gn);
}

QByteArray KeyDispatcher::manualAnswer(const QString &answer) const
{
    const QDateTime now = QDateTime::currentDateTime();
    // Unlike keyAnswer, this has no KC field, and the current date and time follow the answer
    // text, each closed by '|'.
    return Link::Frame("KA|WS" + m_lastWs + "|G#" + m_lastGn + answer.toLatin1() + Link::DateField(now) + '|' +
                       Link::TimeField(now) + '|');
}
