/*
 * Waits by awaiting one single-shot precise timer owned by `owner`, deleted once it fires.
 */
#include "common/delay.h"

#include <QCoroTimer>
#include <QPointer>
#include <QTimer>

QCoro::Task<> Delay(quint32 ms, QObject *owner)
{
    if (ms == 0)
        co_return;
    QPointer<QTimer> timer = new QTimer(owner);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    // QTimer takes an int, so longer waits are capped at INT_MAX milliseconds.
    timer->start(int(qMin<quint32>(ms, quint32(INT_MAX))));
    co_await timer.data();
    delete timer.data();
}
