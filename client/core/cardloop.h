#pragma once

#include <QCoroTask>
#include <QObject>
#include <QTimer>

class EncoderPort;
class MessageQueue;

// The card issuing loop: one tick a second reads the encoder, and on each
// new card performs the oldest waiting key message: a key request makes the
// card, a key delete cancels it. Messages nobody can perform are deleted on
// the way, in steps, and cost no card. A tick waits for the database and
// the encoder without ever holding the event loop.
class CardLoop : public QObject
{
    Q_OBJECT
public:
    static constexpr int TickMs = 1000;

    CardLoop(EncoderPort &encoder, MessageQueue &queue, QObject *parent = nullptr);

    // Starts the ticks (the window shown, FormShow), or stops them.
    void start();
    void stop();
    bool isRunning() const { return m_timer.isActive(); }
    // A tick that ends without a card performed (the loop's finish step)
    // stops the loop and says so, instead of going on.
    void setStopAtFinish(bool stop) { m_stopAtFinish = stop; }

    // One tick (Timer1Timer); the timer runs it every second.
    QCoro::Task<> tick();
    // The card number last seen or written (LastCardNo): a card that still
    // shows it was dealt with.
    QByteArray lastCardNumber() const { return m_lastCardNumber; }
    void setLastCardNumber(const QByteArray &number) { m_lastCardNumber = number; }

Q_SIGNALS:
    // The card on the encoder: room, card number, check-in, check-out.
    void cardShown(const QByteArray &room, const QByteArray &number, const QByteArray &checkIn,
                   const QByteArray &checkOut);
    // No card on the encoder.
    void cardRemoved();
    // A line for the history list.
    void historyLine(const QString &line);
    // The status text ("Put The Card!", "System Error").
    void status(const QString &text);
    // The finish step stopped the loop (see setStopAtFinish).
    void stoppedAtFinish();

private:
    void finish();
    // The card read back does not show the message done: the message waits
    // for the next card, and the clerk is asked for it.
    void notDone(const QString &what, const QByteArray &room);

    EncoderPort &m_encoder;
    MessageQueue &m_queue;
    QTimer m_timer;
    QByteArray m_lastCardNumber;
    bool m_stopAtFinish = false;
};
