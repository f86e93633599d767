// The install flow with the real analytics service: its events reach the HTTPS test server signed.
// The flow's other services are the flow tests' fakes; the analytics side is all real.
#include "testing/FakeNetworkMonitor.h"
#include "testing/FlowFakes.h"

#include "analytics/AnalyticsService.h"
#include "flow/InstallerViewModel.h"
#include "http/HttpSession.h"
#include "support/Log.h"
#include "support/Settings.h"

#include "testing/CoroTest.h"
#include "testserver/HttpTestHelpers.h"
#include "testserver/HttpsTestServer.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kelpa;
using namespace kelpa::test;
using namespace std::chrono_literals;

namespace {

// Takes the params of the first event only, so the body must carry a non-empty "events" array. A
// missing key further in gives an empty object, which then shows up as mismatched values in the
// test.
QJsonObject paramsOf(const RecordedRequest& request) {
    const QJsonObject document = QJsonDocument::fromJson(request.body).object();
    return document[QStringLiteral("events")].toArray()[0].toObject()[QStringLiteral("params")].toObject();
}

// Recomputes the signature with Qt's own HMAC instead of hmacSHA256Hex, so an error there cannot
// cancel itself out. The message is the RequestID header alone, not the body, and the key is the
// UTF-8 bytes of the setting's text. toHex() gives lowercase digits, so an uppercase signature
// would not match.
bool signedWithTheKey(const RecordedRequest& request) {
    return request.header("Signature") == QMessageAuthenticationCode::hash(request.header("RequestID"),
                                                                           settings::analyticsSigningKey().toUtf8(),
                                                                           QCryptographicHash::Sha256)
                                              .toHex();
}

// Passes every event to the real service and counts the calls that have ended, so the test can wait
// for the last delivery instead of leaving it in flight.
class CountingAnalytics final : public AnalyticsReporting {
public:
    explicit CountingAnalytics(std::shared_ptr<AnalyticsService> service) : m_service(std::move(service)) {}
    // The count goes up after the co_await, so a call still in flight is not included, nor is one
    // that ends in an exception.
    QCoro::Task<> trackEvent(QString name, EventParams params) override {
        co_await m_service->trackEvent(std::move(name), std::move(params));
        ++ended;
    }
    int ended = 0;

private:
    std::shared_ptr<AnalyticsService> m_service;
};

}  // namespace

TEST(FlowToCollector, AnInstallationReportsItsFourMilestonesSigned) {
    // Declared first and so destroyed last: the server outlives the session and the service that
    // send to it.
    HttpsTestServer collector;
    setLogSinkForTesting([](const QString&, const QString&) {});
    QTemporaryDir dir;
    CallLog calls;
    FakeClock clock;
    auto downloader = std::make_shared<FakeDownloader>(calls);
    downloader->startResults.push_back(delivered(1));
    auto installer = std::make_shared<FakeInstaller>(calls);
    auto monitor = std::make_shared<FakeNetworkMonitor>(calls);

    AnalyticsEnvironment analyticsEnvironment;
    // Both paths lie in the fresh temporary directory, which keeps the host's own machine id out
    // of the test.
    const IdentitySources identity{{dir.filePath(QStringLiteral("machine-id"))}, dir.filePath(QStringLiteral("data"))};
    // Nothing creates this file, which is why the events are expected to give the version as
    // "unknown".
    analyticsEnvironment.infoPlistPath = dir.filePath(QStringLiteral("Info.plist"));
    analyticsEnvironment.collectionURL = collector.url(QStringLiteral("/v1/installer/collect"));
    const auto session = std::make_shared<HttpSession>(testTrust());
    const auto service = std::make_shared<AnalyticsService>(deviceIdentifier(identity), session, analyticsEnvironment);
    const auto analytics = std::make_shared<CountingAnalytics>(service);

    FlowEnvironment environment;
    environment.detectCampaignID = [] { return std::optional<QString>(QStringLiteral("spring24")); };
    environment.isOperatingSystemAtLeast = [](SystemVersion) { return true; };
    environment.terminate = [] {};
    // The clock is captured by reference, so it has to outlive the flow. FakeDelay is given the
    // same clock.
    environment.now = [&clock] { return clock.now; };
    environment.delay = std::make_shared<FakeDelay>(calls, clock);
    auto flow = std::make_unique<InstallerViewModel>(downloader, installer, analytics, monitor, std::move(environment));

    ASSERT_TRUE(runFor(flow->start(), 10s));
    EXPECT_EQ(flow->state().kind(), InstallState::Kind::completed);
    // The events run as tasks of their own; wait until all four have been delivered.
    EXPECT_TRUE(spinUntil([&analytics] { return analytics->ended == 4; }, 30s));
    setLogSinkForTesting({});

    QStringList actions;
    for (const RecordedRequest& request : collector.requests()) {
        // With no requests this loop checks nothing; the comparison of the action list below is
        // what catches that case.
        EXPECT_TRUE(signedWithTheKey(request));
        const QJsonObject params = paramsOf(request);
        actions << params[QStringLiteral("action")].toString();
        EXPECT_EQ(params[QStringLiteral("campaign_id")].toString(), QStringLiteral("spring24"));
        EXPECT_EQ(params[QStringLiteral("session_id")].toInteger(), service->sessionID());
        EXPECT_EQ(params[QStringLiteral("installer_version")].toString(), QStringLiteral("unknown"));
    }
    // Sorting gives alphabetical order, so the expected list is alphabetical too, with
    // "installer_launched" last although it names the launch. A missing or repeated event still
    // fails, because the whole lists are compared.
    actions.sort();  // independent tasks may arrive in any order
    EXPECT_EQ(actions, (QStringList{QStringLiteral("download_completed"), QStringLiteral("download_started"),
                                    QStringLiteral("install_completed"), QStringLiteral("installer_launched")}));
    // The flow goes first, while the test's own pointers keep both fakes alive for the release()
    // calls.
    flow.reset();
    downloader->release();
    installer->release();
}
