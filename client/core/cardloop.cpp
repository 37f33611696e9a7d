#include "client/core/cardloop.h"

#include "client/core/clientlogging.h"
#include "common/delay.h"
#include "common/displaytext.h"
#include "client/core/encoderport.h"
#include "common/failure.h"
#include "common/linkrecord.h"
#include "common/logtext.h"
#include "client/core/messagequeue.h"

#include <QCoroFuture>
#include <QElapsedTimer>
#include <QPointer>

CardLoop::CardLoop(EncoderPort &encoder, MessageQueue &queue, QObject *parent)
    : QObject(parent), m_encoder(encoder), m_queue(queue)
{
    m_timer.setInterval(TickMs);
    connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
}

void CardLoop::start()
{
    if (!m_timer.isActive())
        m_timer.start();
}

void CardLoop::stop() { m_timer.stop(); }

namespace {

// The card read back holds what was just written onto it.
bool written(const CardData &data, const EncoderPort::Read &read)
{
    if (read.status != 0 && read.status != 7)
        return false;
    const QByteArrayList items = Link::SplitItems(read.text);
    return items.size() >= 4 && items.at(0) == data.room && items.at(1) == data.begin && items.at(2) == data.end;
}

// The card read back no longer holds the stay it held before the cancel.
bool cancelled(const QByteArrayList &before, const EncoderPort::Read &read)
{
    if (read.status != 0 && read.status != 7)
        return false; // taken away: nobody knows
    const QByteArrayList items = Link::SplitItems(read.text);
    if (items.size() < 4)
        return false;
    const bool stayBefore = !before.at(0).isEmpty() || !before.at(2).isEmpty();
    return !stayBefore || items.at(0) != before.at(0) || items.at(2) != before.at(2);
}

} // namespace

void CardLoop::notDone(const QString &what, const QByteArray &room)
{
    // The card counts as seen: the clerk lays it (or another) on again.
    Q_EMIT historyLine(QStringLiteral("The card was not %1: take it off and lay it on again").arg(what));
    qCWarning(lcCard, "The card for room %s was not %s (the card read back does not show it); its message waits "
                      "for the next card", qPrintable(LogText(room)), qPrintable(what));
    m_timer.start();
}

void CardLoop::finish()
{
    if (!m_stopAtFinish) {
        m_timer.start();
        return;
    }
    Q_EMIT stoppedAtFinish();
}

QCoro::Task<> CardLoop::tick()
{
    m_timer.stop();
    QPointer<CardLoop> self(this);
    QElapsedTimer clock;
    clock.start();
    try {
        const EncoderPort::Read read = m_encoder.read();
        if (read.status != 0 && read.status != 7) {
            Q_EMIT status(QStringLiteral("Put The Card!"));
            m_lastCardNumber.clear();
            Q_EMIT cardRemoved();
            finish();
            co_return;
        }
        const QByteArrayList card = Link::SplitItems(read.text);
        if (card.size() < 4)
            throw Failure("the card holds fewer than four items");
        Q_EMIT cardShown(card.at(0), card.at(3), card.at(1), card.at(2));
        if (card.at(3) == m_lastCardNumber) {
            m_timer.start(); // this card was dealt with
            co_return;
        }
        m_lastCardNumber = card.at(3);

        // Junk is deleted on the way, a step at a time: between steps the
        // intake goes on storing what arrives.
        MessageQueue::Next next;
        do {
            next = co_await m_queue.next();
            if (!self)
                co_return;
            if (!next.result.ok)
                throw Failure(next.result.error);
            for (const MessageQueue::Skipped &junk : std::as_const(next.skipped)) {
                Q_EMIT historyLine(DisplayLine(junk.text.value_or(QByteArray())));
                Q_EMIT historyLine(QStringLiteral("Skipped the message above: ") + junk.why);
                qCInfo(lcCard, "Skipped a message nobody can perform: %s", qPrintable(junk.why));
            }
        } while (next.moreJunk);
        if (!next.message) {
            finish();
            co_return;
        }
        Q_EMIT historyLine(DisplayLine(next.text));
        // A message is done, and its row deleted, only once the card read
        // back shows it done: a card taken away too soon or an encoder that
        // failed to write leaves the message waiting for the next card.
        if (next.message->kind == KeyMessage::Kind::KeyDelete) {
            m_encoder.cancel();
            co_await Delay(100, this);
            if (!self)
                co_return;
            if (!cancelled(card, m_encoder.read())) {
                notDone(QStringLiteral("cancelled"), card.at(0));
                co_return;
            }
            const MessageQueue::Result removed = co_await m_queue.remove(next.id);
            if (!self)
                co_return;
            if (!removed.ok)
                throw Failure(removed.error);
            m_encoder.beep();
            qCInfo(lcCard, "Cancelled the card laid on in %lld us", static_cast<long long>(clock.nsecsElapsed() / 1000));
        } else {
            const CardData &data = next.message->card;
            const QByteArray number = m_encoder.issue(data.room, data.begin, data.end);
            if (!written(data, m_encoder.read())) {
                notDone(QStringLiteral("written"), data.room);
                co_return;
            }
            m_lastCardNumber = number;
            const MessageQueue::Result removed = co_await m_queue.remove(next.id);
            if (!self)
                co_return;
            if (!removed.ok)
                throw Failure(removed.error);
            qCInfo(lcCard, "Made a card for room %s in %lld us", qPrintable(LogText(data.room)),
                   static_cast<long long>(clock.nsecsElapsed() / 1000));
        }
        m_timer.start();
    } catch (const std::exception &e) {
        qCWarning(lcCard, "Card loop: %s", e.what());
        finish();
        Q_EMIT status(QStringLiteral("System Error"));
    }
}
