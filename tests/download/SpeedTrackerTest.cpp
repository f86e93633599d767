// The sliding-window speed estimate, on a clock the test sets.
#include "download/SpeedTracker.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace kelpa {
namespace {

using namespace std::chrono;

struct Case {
    const char* name;
    std::vector<std::pair<double, qint64>> records;  // (seconds on the clock, bytes)
    double readAt;                                   // seconds on the clock when the speed is read
    double expected;
};

// A clock the test moves: seconds since an arbitrary epoch.
struct TestClock {
    double now = 0;
    SpeedTracker::Clock clock() {
        return [this] {
            const auto epoch = system_clock::time_point(hours(24 * 365 * 50));
            return epoch + duration_cast<system_clock::duration>(duration<double>(now));
        };
    }
};

double speedAfter(SpeedTracker& tracker, TestClock& clock, const Case& c) {
    for (const auto& [at, bytes] : c.records) {
        clock.now = at;
        tracker.record(bytes);
    }
    clock.now = c.readAt;
    return tracker.currentBytesPerSecond();
}

// The rows run on the window the transfer uses when it names none, so a different default fails them.
TEST(SpeedTrackerTest, Cases) {
    const std::vector<Case> cases = {
        {"no sample", {}, 0, 0},
        {"one sample", {{0, 500}}, 1, 0},
        {"two chunks at the same instant", {{3, 100}, {3, 100}}, 3, 0},
        {"oldest sample's bytes are counted", {{0, 100}, {0.5, 100}}, 0.5, 400},
        {"ten chunks evenly across two seconds",
         {{0, 1000},
          {2.0 / 9, 1000},
          {4.0 / 9, 1000},
          {6.0 / 9, 1000},
          {8.0 / 9, 1000},
          {10.0 / 9, 1000},
          {12.0 / 9, 1000},
          {14.0 / 9, 1000},
          {16.0 / 9, 1000},
          {2, 1000}},
         2,
         5000},
        {"a sample exactly five seconds old stays", {{0, 100}, {5, 100}}, 5, 40},
        {"a gap of more than five seconds drops the older samples", {{0, 100}, {1, 100}, {7, 100}}, 7, 0},
        {"the estimate recovers from the second chunk after a gap", {{0, 100}, {1, 100}, {7, 100}, {8, 100}}, 8, 200},
        {"clock set back: negative elapsed time gives 0", {{10, 100}, {9, 100}}, 9, 0},
        {"clock set back: zero elapsed time gives 0", {{10, 100}, {9, 100}}, 10, 0},
        {"clock set back: old samples still age out", {{100, 100}, {50, 100}, {104, 100}}, 105, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestClock clock;
        SpeedTracker tracker(clock.clock());
        EXPECT_DOUBLE_EQ(speedAfter(tracker, clock, c), c.expected);
    }
}

TEST(SpeedTrackerTest, AGivenWindowReplacesTheDefault) {
    const Case c{"a sample three seconds old is outside a two-second window", {{0, 100}, {2, 100}, {3, 100}}, 3, 200};
    TestClock clock;
    SpeedTracker tracker(2.0, clock.clock());
    EXPECT_DOUBLE_EQ(speedAfter(tracker, clock, c), c.expected);
}

}  // namespace
}  // namespace kelpa
