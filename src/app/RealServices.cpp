#include "RealServices.h"

#include "analytics/AnalyticsIdentity.h"
#include "analytics/AnalyticsService.h"
#include "download/DownloadManager.h"
#include "download/NetworkMonitor.h"
#include "http/HttpSession.h"
#include "install/FilenameParser.h"
#include "install/InstallerService.h"
#include "platform/MachineFacts.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QtConcurrent>

namespace kelpa {
namespace {

// The platform's shared HTTP session: one for everything that holds it, made on first use on the
// main thread and gone with its last holder (before the application object).
std::shared_ptr<URLSessionDataTasking> sharedHttpSession() {
    static std::weak_ptr<URLSessionDataTasking> shared;
    std::shared_ptr<URLSessionDataTasking> session = shared.lock();
    if (!session) {
        session = std::make_shared<HttpSession>();
        shared = session;
    }
    return session;
}

FlowEnvironment realFlowEnvironment() {
    FlowEnvironment environment;
    environment.detectCampaignID = [] { return FilenameParser::forRunningInstaller().detectCampaignID(); };
    // The campaign detection blocks (a listing of disk images): it runs on the global thread pool,
    // and the window keeps running.
    environment.runBlocking = [](std::function<void()> work) -> QCoro::Task<> {
        co_await QtConcurrent::run(std::move(work));
    };
    environment.isOperatingSystemAtLeast = [](SystemVersion minimum) {
        return systemMachineFacts()->systemVersion() >= minimum;
    };
    // Queued, so the flow's own call returns before the loop ends.
    environment.terminate = [] {
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    };
    return environment;
}

}  // namespace

ServiceFactories realServiceFactories() {
    ServiceFactories factories;
    factories.sharedSession = [] { return sharedHttpSession(); };
    factories.sharedNetworkMonitor = []() -> ServiceFactories::Monitor { return NetworkMonitor::shared(); };
    factories.makeDownloadManager = [](ServiceFactories::Session session, ServiceFactories::Monitor monitor) {
        return std::make_shared<DownloadManager>(std::move(session), std::move(monitor));
    };
    factories.makeInstallerService = [] { return std::make_shared<InstallerService>(); };
    factories.deviceIdentifier = [] { return deviceIdentifier(IdentitySources{}); };
    factories.makeAnalyticsService = [](QString clientID, ServiceFactories::Session session) {
        return std::make_shared<AnalyticsService>(std::move(clientID), std::move(session));
    };
    factories.flowEnvironment = [] { return realFlowEnvironment(); };
    factories.minimumSystemVersion = minimumSystemVersion();
    return factories;
}

}  // namespace kelpa
