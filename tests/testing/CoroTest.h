#pragma once

// Drives a coroutine to its end from a plain test, with a hard time limit so a hang fails the test
// instead of the whole run. Assertions go after the call, never inside the coroutine.
#include <QCoroTask>
#include <QCoroTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

namespace kelpa::test {

namespace detail {

// What the driven coroutine writes when it ends. Held on the heap and by the coroutine itself, so a
// coroutine that ends only after the time limit has passed writes nowhere it should not.
template <typename T>
struct RunState {
    std::optional<T> result;
    bool done = false;
    QEventLoop* loop = nullptr;  // only while runFor() waits
};

template <typename T>
QCoro::Task<> drive(std::shared_ptr<RunState<T>> state, QCoro::Task<T> task) {
    state->result.emplace(co_await std::move(task));
    state->done = true;
    if (state->loop) state->loop->quit();
}

inline QCoro::Task<> drive(std::shared_ptr<RunState<bool>> state, QCoro::Task<> task) {
    co_await std::move(task);
    state->done = true;
    if (state->loop) state->loop->quit();
}

template <typename T>
bool waitFor(const std::shared_ptr<RunState<T>>& state, std::chrono::milliseconds limit) {
    if (!state->done) {
        QEventLoop loop;
        state->loop = &loop;
        QTimer::singleShot(limit, &loop, &QEventLoop::quit);
        loop.exec();
        state->loop = nullptr;
    }
    EXPECT_TRUE(state->done) << "coroutine did not finish in time";
    return state->done;
}

}  // namespace detail

template <typename T>
std::optional<T> runFor(QCoro::Task<T>&& task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto state = std::make_shared<detail::RunState<T>>();
    auto running = detail::drive(state, std::move(task));
    detail::waitFor(state, limit);
    return state->result;
}

inline bool runFor(QCoro::Task<>&& task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto state = std::make_shared<detail::RunState<bool>>();
    auto running = detail::drive(state, std::move(task));
    return detail::waitFor(state, limit);
}

// Runs the event loop until the predicate holds or the limit passes; returns the predicate's value.
template <typename Predicate>
bool spinUntil(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (predicate()) loop.quit();
    });
    poll.start(5);
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    if (!predicate()) loop.exec();
    return predicate();
}

}  // namespace kelpa::test
