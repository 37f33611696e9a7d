#pragma once

#include <QCoroTask>
#include <QObject>

// The timed wait of both programs. `co_await Delay(ms, owner)` suspends the
// calling handler and returns to the event loop; socket events, timer ticks,
// clicks and further runs of the same handler are handled meanwhile. The wait
// uses no CPU and never starts a nested event loop. Delay(0) returns at once.
//
// The timer belongs to `owner`: when the owner is destroyed during the wait,
// the waiting handler is never resumed, so it cannot touch a dead object.
QCoro::Task<> Delay(quint32 ms, QObject *owner = nullptr);
