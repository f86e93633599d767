#include "download/NetworkMonitor.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

namespace kelpa {

NetworkMonitor::NetworkMonitor(std::unique_ptr<NetworkPathSource> source) : m_source(std::move(source)) {
    // Updates arrive on the source's thread. Each one is queued to this object on the main thread,
    // in order; the source holds the monitor only weakly, and Qt drops queued updates of a monitor
    // that no longer exists.
    QPointer<NetworkMonitor> weak(this);
    m_source->start([weak](bool satisfied) {
        if (NetworkMonitor* monitor = weak.data()) {
            QMetaObject::invokeMethod(
                monitor, [monitor, satisfied] { monitor->setConnected(satisfied); }, Qt::QueuedConnection);
        }
    });
}

NetworkMonitor::~NetworkMonitor() {
    // Stops the source's thread before the object goes away, so no update can be queued after this.
    m_source.reset();
}

std::shared_ptr<NetworkMonitor> NetworkMonitor::shared() {
    static const std::shared_ptr<NetworkMonitor> instance = [] {
        auto monitor = std::make_shared<NetworkMonitor>(makeSystemNetworkPathSource());
        // Updates are delivered through the object's thread, which must be the main thread even
        // when the first caller is another one.
        if (QCoreApplication* app = QCoreApplication::instance(); app && monitor->thread() != app->thread())
            monitor->moveToThread(app->thread());
        return monitor;
    }();
    return instance;
}

bool NetworkMonitor::isConnected() const {
    return m_isConnected;
}

bool NetworkMonitor::isCurrentlyConnected() const {
    return m_source->isSatisfied();
}

void NetworkMonitor::subscribe(QObject* context, std::function<void(bool)> handler) {
    handler(m_isConnected);
    connect(this, &NetworkMonitor::isConnectedChanged, context, std::move(handler));
}

void NetworkMonitor::setConnected(bool connected) {
    m_isConnected = connected;
    Q_EMIT isConnectedChanged(connected);
}

}  // namespace kelpa
