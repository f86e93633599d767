#pragma once

// A connectivity source the test sets by hand on the main thread, where the real monitor publishes.
// Like the real one it delivers the current value at subscription, then every published value
// (repeats included) to every subscriber whose context still exists. The snapshot
// isCurrentlyConnected() answers `currentlyConnected`, and notes each reading in a call log when
// given one.
#include "flow/NetworkMonitoring.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <string>
#include <vector>

namespace kelpa::test {

class FakeNetworkMonitor final : public NetworkMonitoring {
public:
    FakeNetworkMonitor() = default;
    explicit FakeNetworkMonitor(std::vector<std::string>& callLog) : m_callLog(&callLog) {}

    bool isConnected() const override { return m_connected; }
    bool isCurrentlyConnected() const override {
        if (m_callLog) m_callLog->push_back("isCurrentlyConnected");
        return currentlyConnected;
    }
    void subscribe(QObject* context, std::function<void(bool)> handler) override {
        handler(m_connected);
        m_subscribers.push_back({QPointer<QObject>(context), std::move(handler)});
    }

    void publish(bool connected) {
        m_connected = connected;
        const auto subscribers = m_subscribers;  // a handler may subscribe or destroy its context
        for (const Subscriber& subscriber : subscribers)
            if (subscriber.context) subscriber.handler(connected);
    }
    int liveSubscriptions() const {
        int live = 0;
        for (const Subscriber& subscriber : m_subscribers) live += subscriber.context ? 1 : 0;
        return live;
    }

    bool currentlyConnected = true;

private:
    struct Subscriber {
        QPointer<QObject> context;
        std::function<void(bool)> handler;
    };
    std::vector<std::string>* m_callLog = nullptr;
    bool m_connected = true;
    std::vector<Subscriber> m_subscribers;
};

}  // namespace kelpa::test
