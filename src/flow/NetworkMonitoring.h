#pragma once

#include <functional>

class QObject;

namespace kelpa {

// Connectivity. Held by shared pointer (the flow and the download manager share one instance).
class NetworkMonitoring {
public:
    virtual ~NetworkMonitoring() = default;
    // Last connectivity published on the main thread; initially true. Main thread only.
    virtual bool isConnected() const = 0;
    // Computed on every read from the current network path. Any thread.
    virtual bool isCurrentlyConnected() const = 0;
    // Observes isConnected: calls handler with the current value at once, then with every value
    // published later (repeats included, in order), on the main thread, until context is destroyed.
    // Main thread only.
    virtual void subscribe(QObject* context, std::function<void(bool connected)> handler) = 0;
};

}  // namespace kelpa
