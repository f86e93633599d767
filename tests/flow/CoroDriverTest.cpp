// The coroutine driver of the tests: a coroutine that ends only after its time limit has passed.
#include "testing/CoroTest.h"
#include "testing/FlowFakes.h"

#include <gtest/gtest-spi.h>

using namespace kelpa::test;

namespace {

QCoro::Task<int> awaitPending(Pending<int>* pending) {
    co_return co_await pending->wait();
}

TEST(CoroDriverTest, CoroutineEndingAfterTheLimitWritesNothingStale) {
    Pending<int> pending;
    EXPECT_NONFATAL_FAILURE(runFor(awaitPending(&pending), std::chrono::milliseconds(20)), "did not finish in time");
    pending.complete(7);  // the driver's wait is over; under ASan a stale write would show here
}

}  // namespace
