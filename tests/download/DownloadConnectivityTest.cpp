// The download manager's connectivity callbacks, fed by a real NetworkMonitor whose path source the
// test drives.
#include "DownloadFixture.h"

#include "download/NetworkMonitor.h"

#include <QCoreApplication>

namespace kelpa {
namespace {

using namespace test;
using namespace std::chrono_literals;

class ScriptedPathSource final : public NetworkPathSource {
public:
    explicit ScriptedPathSource(std::function<void(bool)>* deliver) : m_deliver(deliver) {}
    void start(std::function<void(bool)> onUpdate) override { *m_deliver = std::move(onUpdate); }
    bool isSatisfied() const override { return true; }

private:
    std::function<void(bool)>* m_deliver;
};

class DownloadConnectivityTest : public DownloadFixture {
protected:
    void makeMonitor() { monitor = std::make_shared<NetworkMonitor>(std::make_unique<ScriptedPathSource>(&deliver)); }

    std::shared_ptr<DownloadManager> makeWatchingManager() {
        auto manager = makeManager(monitor);
        manager->onNetworkLost = [this] { calls += 'L'; };
        manager->onNetworkRestored = [this] { calls += 'R'; };
        return manager;
    }

    // Delivers path updates from a thread of their own, as a real source does, and lets the
    // main thread publish them.
    void send(std::vector<bool> updates) {
        std::thread source([&] {
            for (bool update : updates) deliver(update);
        });
        source.join();
        settle();
    }

    // Runs what is queued on the main thread: the monitor's published values and the manager's
    // deferred subscription are both posted there.
    static void settle() {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents();
    }

    std::function<void(bool)> deliver;
    std::shared_ptr<NetworkMonitor> monitor;
    std::string calls;
};

TEST_F(DownloadConnectivityTest, RepeatsAreFilteredAndEachChangeFiresOnce) {
    makeMonitor();
    auto manager = makeWatchingManager();
    settle();  // the subscription is made asynchronously

    send({true, true, false, false, true});

    EXPECT_EQ(calls, "LR");
}

TEST_F(DownloadConnectivityTest, OfflineAtSubscription) {
    makeMonitor();
    send({false});
    ASSERT_FALSE(monitor->isConnected());
    auto manager = makeWatchingManager();
    settle();
    EXPECT_EQ(calls, "");  // the value at subscription is skipped

    send({false});
    EXPECT_EQ(calls, "L");
    send({true});
    EXPECT_EQ(calls, "LR");
}

TEST_F(DownloadConnectivityTest, CallsFireOncePerRealChange) {
    auto manager = makeManager();
    manager->onNetworkLost = [this] { calls += 'L'; };
    settle();
    manager->handleConnectivityChange(false);  // the fixed monitor publishes no change of its own
    manager->handleConnectivityChange(false);
    manager->handleConnectivityChange(true);
    EXPECT_EQ(calls, "L");
}

}  // namespace
}  // namespace kelpa
