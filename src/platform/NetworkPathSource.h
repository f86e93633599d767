#pragma once

#include <functional>
#include <memory>

namespace kelpa {

// The system's network path: whether traffic can leave the machine. The Linux source watches links,
// addresses and routes over rtnetlink.
class NetworkPathSource {
public:
    virtual ~NetworkPathSource() = default;
    // Starts watching. onUpdate is called on the source's own thread with the path's state once after
    // the start and again after every change; it must return quickly. Called once.
    virtual void start(std::function<void(bool satisfied)> onUpdate) = 0;
    // The current path, computed on each call. Any thread.
    virtual bool isSatisfied() const = 0;
};

// The path source of the system the program runs on, not yet started.
std::unique_ptr<NetworkPathSource> makeSystemNetworkPathSource();

}  // namespace kelpa
