/*
 * Supplies the rtnetlink path source as the system's NetworkPathSource.
 */
#include "platform/NetworkPathSource.h"

#include "platform/linux/RtnetlinkPathSource.h"

namespace kelpa {

std::unique_ptr<NetworkPathSource> makeSystemNetworkPathSource() {
    return std::make_unique<RtnetlinkPathSource>();
}

}  // namespace kelpa
