// The download manager observes any NetworkMonitoring, here a fake the test drives.
#include "DownloadFixture.h"
#include "testing/FakeNetworkMonitor.h"

namespace kelpa {
namespace {

using namespace test;
using namespace std::chrono_literals;

class DownloadNetworkObservationTest : public DownloadFixture {
protected:
    std::shared_ptr<DownloadManager> makeWatchingManager() {
        auto manager = makeManager(monitor);
        manager->onNetworkLost = [this] { calls += 'L'; };
        manager->onNetworkRestored = [this] { calls += 'R'; };
        return manager;
    }

    std::shared_ptr<FakeNetworkMonitor> monitor = std::make_shared<FakeNetworkMonitor>();
    std::string calls;
};

// The value at subscription is skipped; later values call back once per real change.
TEST_F(DownloadNetworkObservationTest, FakeMonitorDrivesTheCallbacks) {
    auto manager = makeWatchingManager();
    ASSERT_TRUE(spinUntil([&] { return monitor->liveSubscriptions() == 1; }, 5s));
    EXPECT_EQ(calls, "");

    for (bool connected : {true, false, false, true, true, false}) monitor->publish(connected);
    EXPECT_EQ(calls, "LRL");
}

// Offline when the manager subscribes: the first loss published later is no change, the return is.
TEST_F(DownloadNetworkObservationTest, OfflineAtSubscription) {
    monitor->publish(false);
    auto manager = makeWatchingManager();
    ASSERT_TRUE(spinUntil([&] { return monitor->liveSubscriptions() == 1; }, 5s));
    monitor->publish(false);
    EXPECT_EQ(calls, "L");  // the manager assumes connected until told otherwise
    monitor->publish(true);
    EXPECT_EQ(calls, "LR");
}

// A destroyed manager is no longer called, and one destroyed before it subscribed never subscribes.
TEST_F(DownloadNetworkObservationTest, SubscriptionEndsWithTheManager) {
    auto manager = makeWatchingManager();
    ASSERT_TRUE(spinUntil([&] { return monitor->liveSubscriptions() == 1; }, 5s));
    manager.reset();
    EXPECT_EQ(monitor->liveSubscriptions(), 0);
    monitor->publish(false);
    EXPECT_EQ(calls, "");

    auto shortLived = makeWatchingManager();
    shortLived.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(monitor->liveSubscriptions(), 0);
}

}  // namespace
}  // namespace kelpa
