// The product's own object graph: built from the real services, it makes no request and sends no
// event, and every graph shares the one connectivity monitor.
#include "WidgetTestSupport.h"

#include "app/RealServices.h"
#include "download/NetworkMonitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace kelpa {
namespace {

// Passes requests on to the real session and counts them.
class CountingSession final : public URLSessionDataTasking {
public:
    CountingSession(std::shared_ptr<URLSessionDataTasking> real, std::shared_ptr<int> requests)
        : m_real(std::move(real)), m_requests(std::move(requests)) {}
    QCoro::Task<Result<HttpResult>> data(HttpRequest request) override {
        // The count rises as soon as data() is called, before the real session sees the request,
        // so a request that later fails or whose task is dropped still counts.
        ++*m_requests;
        return m_real->data(std::move(request));
    }

private:
    std::shared_ptr<URLSessionDataTasking> m_real;
    // Shared, because the session factory below wraps the real session anew on each call and all
    // wrappers must add to one total.
    std::shared_ptr<int> m_requests;
};

TEST(RealCompositionTest, TwoProductGraphsShareTheMonitorAndRunNothing) {
    ServiceFactories factories = realServiceFactories();
    const auto requests = std::make_shared<int>(0);
    std::set<const URLSessionDataTasking*> realSessions;
    std::set<const NetworkMonitoring*> monitors;
    std::set<const DownloadManaging*> downloadManagers;
    std::set<const AnalyticsReporting*> analyticsServices;

    // Each original factory is copied out before its replacement is assigned. A lambda that called
    // the member of factories instead would call itself without end.
    const auto sharedSession = factories.sharedSession;
    factories.sharedSession = [&]() -> ServiceFactories::Session {
        ServiceFactories::Session real = sharedSession();
        // The real session's address is recorded, not the wrapper's: a wrapper is new on each
        // call, so its address could not show that the session is shared.
        realSessions.insert(real.get());
        return std::make_shared<CountingSession>(real, requests);
    };
    const auto sharedMonitor = factories.sharedNetworkMonitor;
    factories.sharedNetworkMonitor = [&] {
        ServiceFactories::Monitor monitor = sharedMonitor();
        monitors.insert(monitor.get());
        return monitor;
    };
    const auto makeDownloadManager = factories.makeDownloadManager;
    factories.makeDownloadManager = [&](ServiceFactories::Session s, ServiceFactories::Monitor m) {
        auto manager = makeDownloadManager(std::move(s), std::move(m));
        downloadManagers.insert(manager.get());
        return manager;
    };
    const auto makeAnalytics = factories.makeAnalyticsService;
    factories.makeAnalyticsService = [&](QString clientID, ServiceFactories::Session s) {
        EXPECT_FALSE(clientID.isEmpty());
        auto service = makeAnalytics(std::move(clientID), std::move(s));
        analyticsServices.insert(service.get());
        return service;
    };

    std::unique_ptr<InstallerViewModel> first = composeInstallerViewModel(factories);
    std::unique_ptr<InstallerViewModel> second = composeInstallerViewModel(factories);
    // Runs whatever composing the two graphs has queued; without this step the zero count would
    // miss a request that starts only from the event loop.
    test::drainEvents();

    EXPECT_EQ(*requests, 0);
    EXPECT_EQ(first->state(), InstallState::idle());
    EXPECT_EQ(second->state(), InstallState::idle());
    EXPECT_FALSE(first->installStartTime().has_value());
    EXPECT_EQ(downloadManagers.size(), 2u);
    EXPECT_EQ(analyticsServices.size(), 2u);
    // Stops here on a wrong size, since the next line dereferences begin(), which an empty set
    // does not allow.
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(*monitors.begin(), NetworkMonitor::shared().get());
    EXPECT_EQ(realSessions.size(), 1u);  // the one shared session, taken twice per graph
}

}  // namespace
}  // namespace kelpa
