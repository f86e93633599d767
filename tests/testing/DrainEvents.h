#pragma once

// Runs the work queued on the main thread until none is left.
#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <gtest/gtest.h>

namespace kelpa::test {

// Runs queued work (handlers, event tasks, posted widget events) until a round delivers no event, so
// work queued by work is run too; bounded, so work that keeps queueing more fails the test instead of
// hanging it.
inline void drainEvents() {
    struct Counter final : QObject {
        int delivered = 0;
        bool eventFilter(QObject*, QEvent*) override {
            ++delivered;
            return false;
        }
    } counter;
    QCoreApplication::instance()->installEventFilter(&counter);
    constexpr int maxRounds = 1000;
    int round = 0;
    for (; round < maxRounds; ++round) {
        const int before = counter.delivered;
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        if (counter.delivered == before) break;
    }
    QCoreApplication::instance()->removeEventFilter(&counter);
    EXPECT_LT(round, maxRounds) << "queued work kept queueing more";
}

}  // namespace kelpa::test
