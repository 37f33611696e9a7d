#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <coroutine>
#include <functional>
#include <optional>

// The answer of work done on another thread, handed back to this one by one
// queued call and awaited by a coroutine here. Cheaper than a future on a
// hot path: no watcher object, no second event. The coroutine keeps the
// answer in its frame; when the receiving object is gone first, the answer
// is never given and the coroutine is never resumed.
template <typename T>
class QueuedAnswer
{
public:
    // The function that the other thread calls with the answer: it hands
    // the answer over to `context`'s thread (none once `context` is gone).
    std::function<void(T)> deliverTo(QObject *context)
    {
        QPointer<QObject> target(context);
        return [this, target](T value) {
            if (QObject *receiver = target.data())
                QMetaObject::invokeMethod(
                    receiver, [this, value = std::move(value)]() mutable { give(std::move(value)); },
                    Qt::QueuedConnection);
        };
    }

    struct Awaiter
    {
        QueuedAnswer *answer;
        bool await_ready() const noexcept { return answer->m_value.has_value(); }
        void await_suspend(std::coroutine_handle<> handle) const noexcept { answer->m_waiter = handle; }
        T await_resume() const { return std::move(*answer->m_value); }
    };
    // (a named awaiter: GCC 12 may destroy temporaries of a co_await twice)
    Awaiter wait() { return Awaiter{this}; }

private:
    void give(T value)
    {
        m_value = std::move(value);
        if (auto h = std::exchange(m_waiter, {}))
            h.resume();
    }

    std::optional<T> m_value;
    std::coroutine_handle<> m_waiter;
};
