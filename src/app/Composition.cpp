/*
 * Calls the factories one after another and hands their products to the view model, which receives
 * the services and the monitor as shared pointers.
 */
#include "Composition.h"

namespace kelpa {

std::unique_ptr<InstallerViewModel> composeInstallerViewModel(const ServiceFactories& factories) {
    ServiceFactories::Session session = factories.sharedSession();
    ServiceFactories::Monitor monitor = factories.sharedNetworkMonitor();
    // Session and monitor are passed as copies: the view model needs the same monitor below, so
    // that one is moved only in the last statement.
    std::shared_ptr<DownloadManaging> downloader = factories.makeDownloadManager(session, monitor);
    std::shared_ptr<InstallerManaging> installer = factories.makeInstallerService();
    const QString clientID = factories.deviceIdentifier();
    std::shared_ptr<AnalyticsReporting> analytics = factories.makeAnalyticsService(clientID, factories.sharedSession());
    return std::make_unique<InstallerViewModel>(std::move(downloader), std::move(installer), std::move(analytics),
                                                std::move(monitor), factories.flowEnvironment(),
                                                factories.minimumSystemVersion);
}

}  // namespace kelpa
