#include "client/core/cardloop.h"

#include "client/core/clientlogging.h"
#include "common/delay.h"
#include "common/displaytext.h"
#include "client/core/encoderport.h"
#include "common/failure.h"
#include "common/linkrecord.h"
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
        if (next.message->kind == KeyMessage::Kind::KeyDelete) {
            const MessageQueue::Result removed = co_await m_queue.remove(next.id);
            if (!self)
                co_return;
            if (!removed.ok)
                throw Failure(removed.error);
            m_encoder.cancel();
            co_await Delay(100, this);
            m_encoder.beep();
            qCInfo(lcCard, "Cancelled the card laid on in %lld us", static_cast<long long>(clock.nsecsElapsed() / 1000));
        } else {
            const CardData &data = next.message->card;
            m_lastCardNumber = m_encoder.issue(data.room, data.begin, data.end);
            const MessageQueue::Result removed = co_await m_queue.remove(next.id);
            if (!self)
                co_return;
            if (!removed.ok)
                throw Failure(removed.error);
            qCInfo(lcCard, "Made a card for room %s in %lld us", data.room.constData(),
                   static_cast<long long>(clock.nsecsElapsed() / 1000));
        }
        m_timer.start();
    } catch (const std::exception &e) {
        qCWarning(lcCard, "Card loop: %s", e.what());
        finish();
        Q_EMIT status(QStringLiteral("System Error"));
    }
}
