#pragma once

#include "analytics/AnalyticsIdentity.h"
#include "flow/AnalyticsReporting.h"
#include "platform/URLSessionDataTasking.h"
#include "support/Delay.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <memory>

namespace kelpa {

struct DeliverySettings;

// What the service reads besides its two constructor arguments. The defaults are the product's; tests
// pass their own files, folders, server and waits.
struct AnalyticsEnvironment {
    QString infoPlistPath = defaultInfoPlistPath();  // the installer's own bundle
    QUrl collectionURL = defaultCollectionURL();
    std::shared_ptr<Delay> delay = std::make_shared<TimerDelay>();

    static QString defaultInfoPlistPath();
    static QUrl defaultCollectionURL();
};

// Sends the flow's usage events: adds the common parameters, signs each request with the deployment's
// signing key and posts it, retrying transient failures. Never fails towards the caller.
//
// Threads: construct it on the thread that runs the flow (it reads files, synchronously). trackEvent()
// runs on the calling thread's event loop and holds no thread while it waits: the request runs in the
// HTTP session's network machinery and the pauses are timers. Events in flight own what they read,
// so the service may go before they end.
class AnalyticsService final : public AnalyticsReporting {
public:
    // clientID is the run's one derivation of deviceIdentifier(): it is sent as "client_id" and as
    // "device_id" alike, so a run whose identifier file could not be written still names one client.
    AnalyticsService(QString clientID, std::shared_ptr<URLSessionDataTasking> session,
                     AnalyticsEnvironment environment = {});
    ~AnalyticsService() override;

    QCoro::Task<> trackEvent(QString name, EventParams params) override;

    const QString& clientID() const;
    qint64 sessionID() const;
    const QString& installerVersion() const;
    const QString& deviceID() const;
    int maxAttempts() const;
    const QList<double>& retryDelays() const;
    double timeout() const;

private:
    std::shared_ptr<DeliverySettings> m_delivery;
    std::shared_ptr<const ClientIdentity> m_identity;
};

}  // namespace kelpa
