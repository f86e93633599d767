// SIGTERM and SIGINT handed to the event loop while a watcher lives, with the handling that was in
// place before coming back when it goes.
#include "testing/CoroTest.h"

#include "platform/TerminationRequests.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <csignal>

namespace kelpa {
namespace {

TEST(TerminationRequestsTest, SignalsReachTheEventLoopAndThePreviousHandlingReturns) {
    for (int signal : {SIGTERM, SIGINT}) {
        // Something else handled the signal before: ignored.
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        struct sigaction original = {};
        ASSERT_EQ(sigaction(signal, &ignore, &original), 0);
        {
            int requests = 0;
            const auto watcher = watchTerminationRequests([&] { ++requests; });
            ASSERT_EQ(std::raise(signal), 0);
            EXPECT_EQ(requests, 0) << "handed over by the event loop, never inside the handler";
            ASSERT_TRUE(test::spinUntil([&] { return requests > 0; }, std::chrono::seconds(5))) << signal;
            ASSERT_EQ(std::raise(signal), 0);
            ASSERT_TRUE(test::spinUntil([&] { return requests > 1; }, std::chrono::seconds(5))) << signal;
        }
        struct sigaction after = {};
        ASSERT_EQ(sigaction(signal, &original, &after), 0);
        EXPECT_EQ(after.sa_handler, SIG_IGN) << signal;
    }
}

}  // namespace
}  // namespace kelpa
