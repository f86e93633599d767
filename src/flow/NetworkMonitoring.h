#pragma once

namespace kelpa {

// Connectivity. Held by shared pointer (the flow and the download manager share one instance).
class NetworkMonitoring {
public:
    virtual ~NetworkMonitoring() = default;
    // Last connectivity published on the main thread; initially true. Main thread only.
    virtual bool isConnected() const = 0;
    // Computed on every read from the current network path. Any thread.
    virtual bool isCurrentlyConnected() const = 0;
};

}  // namespace kelpa
