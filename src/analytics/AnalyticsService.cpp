#include "AnalyticsService.h"

#include "AnalyticsDelivery.h"
#include "AnalyticsPayload.h"
#include "AnalyticsSignature.h"

#include "platform/MainBundle.h"
#include "platform/SystemVersionText.h"
#include "support/Log.h"
#include "support/Settings.h"
#include "support/Uuid.h"

namespace kelpa {
namespace {

const QString category = QStringLiteral("App");

// One event from the log line to the last request. Owns everything it reads after suspending.
QCoro::Task<> track(std::shared_ptr<const DeliverySettings> delivery, std::shared_ptr<const ClientIdentity> identity,
                    QString name, EventParams params) {
    // Has to come before the parameters are moved into commonParameters() below.
    log(QStringLiteral("Analytics event action'") + logValue(params, QStringLiteral("action")) +
            QStringLiteral("' campaignID ") + logValue(params, QStringLiteral("campaign_id")),
        category);

    // One ID and its signature are made per event, ahead of the retry loop, so all requests for
    // the same event carry the same pair.
    const QString requestID = newUuidString();
    const QString signature = hmacSHA256Hex(settings::analyticsSigningKey(), requestID);
    const CommonValues common{identity->sessionID, systemVersionText(), identity->deviceID, identity->installerVersion};
    const std::optional<QByteArray> body =
        eventBody(identity->clientID, name, commonParameters(std::move(params), common));
    // A text that cannot be encoded will not improve with a retry, so the event ends here without
    // a request.
    if (!body) {
        log(QStringLiteral("Failed to serialize analytics event '") + name + QLatin1Char('\''), category);
        co_return;
    }
    // name may be moved only now, as the body and the failure message above still read it.
    co_await deliver(std::move(delivery), std::move(name), requestID, signature, *body, 0);
}

}  // namespace

QString AnalyticsEnvironment::defaultInfoPlistPath() {
    return mainBundleInfoPlistPath();
}

QUrl AnalyticsEnvironment::defaultCollectionURL() {
    return settings::analyticsCollectionURL();
}

AnalyticsService::AnalyticsService(QString clientID, std::shared_ptr<URLSessionDataTasking> session,
                                   AnalyticsEnvironment environment)
    : m_delivery(std::make_shared<DeliverySettings>()) {
    // The order of the fields as the product defines them: delivery limits, the two arguments, then
    // the session number, the version and the device identifier. The identifier is read once per run,
    // by whoever made clientID: a second derivation would make a second identifier whenever the
    // identifier file cannot be written.
    m_delivery->maxAttempts = 4;
    m_delivery->retryDelays = {1.0, 2.0, 4.0};
    m_delivery->timeout = 10.0;
    m_delivery->collectionURL = std::move(environment.collectionURL);
    m_delivery->delay = std::move(environment.delay);
    m_delivery->session = std::move(session);

    auto identity = std::make_shared<ClientIdentity>();
    identity->clientID = std::move(clientID);
    identity->sessionID = newSessionID();
    identity->installerVersion = readInstallerVersion(environment.infoPlistPath);
    identity->deviceID = identity->clientID;
    m_identity = std::move(identity);
}

AnalyticsService::~AnalyticsService() = default;

// Not a coroutine itself: it passes shares of the state to track() and returns its task, so
// nothing touches this object after a suspension. Awaiting in here and then reading members would
// break that.
QCoro::Task<> AnalyticsService::trackEvent(QString name, EventParams params) {
    return track(std::shared_ptr<const DeliverySettings>(m_delivery), m_identity, std::move(name), std::move(params));
}

const QString& AnalyticsService::clientID() const {
    return m_identity->clientID;
}
qint64 AnalyticsService::sessionID() const {
    return m_identity->sessionID;
}
const QString& AnalyticsService::installerVersion() const {
    return m_identity->installerVersion;
}
const QString& AnalyticsService::deviceID() const {
    return m_identity->deviceID;
}
int AnalyticsService::maxAttempts() const {
    return m_delivery->maxAttempts;
}
const QList<double>& AnalyticsService::retryDelays() const {
    return m_delivery->retryDelays;
}
double AnalyticsService::timeout() const {
    return m_delivery->timeout;
}

}  // namespace kelpa
