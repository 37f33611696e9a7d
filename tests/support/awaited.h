#pragma once

// Runs a coroutine to its end from a test, for a limited time: one that is
// not done by then ends the test run at once with a message that names what
// was awaited (a hang would otherwise sit until ctest's time-out and say
// nothing).

#include <QCoroTask>
#include <QTest>

#include <memory>
#include <optional>

template <typename T>
T Awaited(QCoro::Task<T> task, const char *what, int ms = 60000)
{
    struct State
    {
        std::optional<T> value;
        bool done = false;
    };
    const auto state = std::make_shared<State>();
    [](QCoro::Task<T> t, std::shared_ptr<State> s) -> QCoro::Task<> {
        s->value.emplace(co_await std::move(t));
        s->done = true;
    }(std::move(task), state);
    if (!QTest::qWaitFor([&] { return state->done; }, ms))
        qFatal("%s did not end within %d ms", what, ms);
    return std::move(*state->value);
}

inline void Awaited(QCoro::Task<> task, const char *what, int ms = 60000)
{
    const auto done = std::make_shared<bool>(false);
    [](QCoro::Task<> t, std::shared_ptr<bool> d) -> QCoro::Task<> {
        co_await std::move(t);
        *d = true;
    }(std::move(task), done);
    if (!QTest::qWaitFor([&] { return *done; }, ms))
        qFatal("%s did not end within %d ms", what, ms);
}
