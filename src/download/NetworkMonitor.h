#pragma once

#include "flow/NetworkMonitoring.h"
#include "platform/NetworkPathSource.h"

#include <QObject>

#include <functional>
#include <memory>

namespace kelpa {

// Connectivity for the whole process: isConnected is published on the main thread from the path
// source's updates (initially true); isCurrentlyConnected asks the source directly.
class NetworkMonitor final : public QObject, public NetworkMonitoring {
    Q_OBJECT
public:
    // Must be constructed on the main thread.
    explicit NetworkMonitor(std::unique_ptr<NetworkPathSource> source);
    ~NetworkMonitor() override;

    // The process-wide monitor with the system's path source; created on first use.
    static std::shared_ptr<NetworkMonitor> shared();

    bool isConnected() const override;
    bool isCurrentlyConnected() const override;

    // Calls handler with the current value at once, then with every value assigned later (repeats
    // included), on the main thread, while context exists.
    void subscribe(QObject* context, std::function<void(bool)> handler) override;

Q_SIGNALS:
    void isConnectedChanged(bool connected);  // every assignment, repeats included

private:
    void setConnected(bool connected);

    std::unique_ptr<NetworkPathSource> m_source;
    bool m_isConnected = true;
};

}  // namespace kelpa
