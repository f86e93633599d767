// NetworkMonitor's publishing of path updates, with a path source the test drives from its own thread.
#include "download/NetworkMonitor.h"

#include "testing/CoroTest.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelpa {
namespace {

using test::spinUntil;

// What the test controls of a fake source; outlives the source so the test can see its end.
struct FakePath {
    std::atomic<bool> satisfied{false};
    std::function<void(bool)> onUpdate;
    std::atomic<bool> started{false};
    std::atomic<bool> destroyed{false};

    // Delivers the updates from a thread of the source's own, as the real source does.
    void deliver(std::vector<bool> updates) {
        std::thread sourceThread([&] {
            for (bool update : updates) onUpdate(update);
        });
        sourceThread.join();
    }
};

class FakePathSource final : public NetworkPathSource {
public:
    explicit FakePathSource(std::shared_ptr<FakePath> path) : m_path(std::move(path)) {}
    ~FakePathSource() override { m_path->destroyed = true; }
    void start(std::function<void(bool)> onUpdate) override {
        m_path->onUpdate = std::move(onUpdate);
        m_path->started = true;
    }
    bool isSatisfied() const override { return m_path->satisfied; }

private:
    std::shared_ptr<FakePath> m_path;
};

struct Fixture {
    std::shared_ptr<FakePath> path = std::make_shared<FakePath>();
    std::unique_ptr<NetworkMonitor> monitor = std::make_unique<NetworkMonitor>(std::make_unique<FakePathSource>(path));
    QObject context;
    std::vector<bool> received;

    void subscribe() {
        monitor->subscribe(&context, [this](bool connected) { received.push_back(connected); });
    }
};

TEST(NetworkMonitor, isConnectedStaysTrueUntilTheFirstUpdateIsPublished) {
    Fixture f;
    EXPECT_TRUE(f.path->started);
    EXPECT_TRUE(f.monitor->isConnected());
    EXPECT_FALSE(f.monitor->isCurrentlyConnected()) << "the snapshot asks the source";

    f.path->deliver({false});
    EXPECT_TRUE(f.monitor->isConnected()) << "published on the main thread only, later";
    ASSERT_TRUE(spinUntil([&] { return !f.monitor->isConnected(); }, std::chrono::seconds(5)));

    // And the other way round: the path is back, the published value has not caught up yet.
    f.path->satisfied = true;
    EXPECT_TRUE(f.monitor->isCurrentlyConnected());
    EXPECT_FALSE(f.monitor->isConnected());
}

TEST(NetworkMonitor, subscriberReceivesTheCurrentValueThenEveryUpdateInOrder) {
    const struct {
        std::vector<bool> updates;
        std::vector<bool> expected;
    } cases[] = {
        {{false, true}, {true, false, true}},
        {{true, true}, {true, true, true}},
        {{false, false}, {true, false, false}},
        {{false, true, false, true, true}, {true, false, true, false, true, true}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.subscribe();
        f.path->deliver(c.updates);
        spinUntil([&] { return f.received.size() >= c.expected.size(); }, std::chrono::seconds(5));
        QCoreApplication::processEvents();
        EXPECT_EQ(f.received, c.expected);
        EXPECT_EQ(f.monitor->isConnected(), c.updates.back());
    }
}

TEST(NetworkMonitor, subscribersAreCalledOnTheMainThread) {
    Fixture f;
    std::vector<QThread*> threads;
    f.monitor->subscribe(&f.context, [&](bool) { threads.push_back(QThread::currentThread()); });
    f.path->deliver({false, true});
    ASSERT_TRUE(spinUntil([&] { return threads.size() == 3; }, std::chrono::seconds(5)));
    for (QThread* thread : threads) EXPECT_EQ(thread, QCoreApplication::instance()->thread());
}

TEST(NetworkMonitor, destructionStopsTheSourceAndDropsPendingUpdates) {
    Fixture f;
    f.subscribe();
    f.path->deliver({false});  // queued, not yet published
    f.monitor.reset();
    EXPECT_TRUE(f.path->destroyed);

    // The source's callback holds the monitor weakly: a late call is harmless.
    f.path->onUpdate(true);
    QCoreApplication::processEvents();
    EXPECT_EQ(f.received, std::vector<bool>{true});
}

TEST(NetworkMonitor, sharedIsOneInstanceOnTheMainThread) {
    std::vector<std::shared_ptr<NetworkMonitor>> seen(4);
    std::vector<std::thread> callers;
    for (auto& slot : seen) callers.emplace_back([&slot] { slot = NetworkMonitor::shared(); });
    for (auto& caller : callers) caller.join();
    const auto instance = NetworkMonitor::shared();
    ASSERT_TRUE(instance);
    for (const auto& other : seen) EXPECT_EQ(other, instance);
    EXPECT_EQ(instance->thread(), QCoreApplication::instance()->thread());
}

}  // namespace
}  // namespace kelpa
