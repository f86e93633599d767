#pragma once

// Drives a coroutine to its end from a plain test, with a hard time limit so a hang fails the test
// instead of the whole run. Assertions go after the call, never inside the coroutine.
#include <QCoroTask>
#include <QCoroTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace kelpa::test {

template <typename T>
std::optional<T> runFor(QCoro::Task<T>&& task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::optional<T> result;
    bool done = false;
    QEventLoop loop;
    auto runner = [&]() -> QCoro::Task<> {
        result.emplace(co_await std::move(task));
        done = true;
        loop.quit();
    };
    auto running = runner();
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    if (!done) loop.exec();
    EXPECT_TRUE(done) << "coroutine did not finish in time";
    return result;
}

inline bool runFor(QCoro::Task<>&& task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    bool done = false;
    QEventLoop loop;
    auto runner = [&]() -> QCoro::Task<> {
        co_await std::move(task);
        done = true;
        loop.quit();
    };
    auto running = runner();
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    if (!done) loop.exec();
    EXPECT_TRUE(done) << "coroutine did not finish in time";
    return done;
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
