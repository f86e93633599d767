#include "RealServices.h"

#include "analytics/AnalyticsIdentity.h"
#include "analytics/AnalyticsService.h"
#include "download/DownloadManager.h"
#include "download/NetworkMonitor.h"
#include "http/HttpSession.h"
#include "install/FileHasher.h"
#include "install/FilenameParser.h"
#include "install/InstallerService.h"
#include "install/VerifiedArchive.h"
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

FlowEnvironment realFlowEnvironment(std::shared_ptr<const RecordedDigest> digests,
                                    std::shared_ptr<VerifiedArchive> verified) {
    FlowEnvironment environment;
    environment.detectCampaignID = [] { return FilenameParser::forRunningInstaller().detectCampaignID(); };
    // The archive the download manager delivered is verified from the digest taken while it was
    // written, as long as the file is still the one written then; any other file is read. The
    // identity of the file verified is recorded for the installer service, which extracts only that file.
    environment.sha512Base64 = [digests = std::move(digests), verified = std::move(verified)](const QUrl& file) {
        return sha512Base64Recorded(file, *verified, digests.get());
    };
    // Both of the above block (a listing of disk images, a read of the whole archive): they run on
    // the global thread pool, and the window keeps running.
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
    // Written by the download thread when an archive arrives, read when the flow verifies it.
    const auto digests = std::make_shared<RecordedDigest>();
    // What the verification passed, shared by the flow's hasher and the installer service.
    const auto verified = std::make_shared<VerifiedArchive>();
    factories.sharedSession = [] { return sharedHttpSession(); };
    factories.sharedNetworkMonitor = []() -> ServiceFactories::Monitor { return NetworkMonitor::shared(); };
    factories.makeDownloadManager = [digests](ServiceFactories::Session session, ServiceFactories::Monitor monitor) {
        return std::make_shared<DownloadManager>(std::move(session), std::move(monitor), DownloadLocations{}, digests);
    };
    factories.makeInstallerService = [verified] {
        InstallerDependencies dependencies;
        dependencies.verifiedArchive = verified;
        return std::make_shared<InstallerService>(std::move(dependencies));
    };
    factories.deviceIdentifier = [] { return deviceIdentifier(IdentitySources{}); };
    factories.makeAnalyticsService = [](QString clientID, ServiceFactories::Session session) {
        return std::make_shared<AnalyticsService>(std::move(clientID), std::move(session));
    };
    factories.flowEnvironment = [digests, verified] { return realFlowEnvironment(digests, verified); };
    factories.minimumSystemVersion = minimumSystemVersion();
    return factories;
}

}  // namespace kelpa
