#pragma once

#include "flow/AnalyticsReporting.h"
#include "flow/DownloadManaging.h"
#include "flow/FlowEnvironment.h"
#include "flow/InstallerManaging.h"
#include "flow/InstallerViewModel.h"
#include "flow/NetworkMonitoring.h"
#include "platform/URLSessionDataTasking.h"

#include <QString>

#include <functional>
#include <memory>

namespace kelpa {

// How each object of the graph is made. The application uses the real services (RealServices.h);
// tests replace single entries.
struct ServiceFactories {
    using Session = std::shared_ptr<URLSessionDataTasking>;
    using Monitor = std::shared_ptr<NetworkMonitoring>;

    // The platform's shared HTTP session.
    std::function<Session()> sharedSession;
    // The process-wide connectivity monitor, created and started on first use.
    std::function<Monitor()> sharedNetworkMonitor;
    std::function<std::shared_ptr<DownloadManaging>(Session, Monitor)> makeDownloadManager;
    std::function<std::shared_ptr<InstallerManaging>()> makeInstallerService;
    // The analytics client identifier.
    std::function<QString()> deviceIdentifier;
    std::function<std::shared_ptr<AnalyticsReporting>(QString clientID, Session)> makeAnalyticsService;
    // What the flow calls besides its services.
    std::function<FlowEnvironment()> flowEnvironment;
    SystemVersion minimumSystemVersion = InstallerViewModel::defaultMinimumSystemVersion;
};

// Builds the object graph in its fixed order: shared session, shared monitor, download manager,
// installer service, client identifier, analytics service (with the session taken again), and
// last the view model, which sees each service through its interface. Only constructors run: no
// request, no check and no event happens until the flow is started. Main thread.
std::unique_ptr<InstallerViewModel> composeInstallerViewModel(const ServiceFactories& factories);

}  // namespace kelpa
