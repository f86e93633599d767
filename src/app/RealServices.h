#pragma once

#include "Composition.h"

namespace kelpa {

// The product's services: the shared HTTP session and connectivity monitor, the download manager,
// the installer service, the analytics identity and service, the campaign detection,
// and this system's minimum version. Nothing is created until composeInstallerViewModel() asks.
ServiceFactories realServiceFactories();

}  // namespace kelpa
