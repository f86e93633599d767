// Which failures are retried, the error texts and the number format of the log lines.
#include "testing/QtPrinting.h"

#include "analytics/AnalyticsDelivery.h"
#include "analytics/AnalyticsError.h"

#include "support/Log.h"

#include "testing/CoroTest.h"

#include <QCoroTimer>

#include <gtest/gtest.h>

#include <mutex>

using namespace kelpa;
using namespace std::chrono_literals;

namespace {

// Fails every request with a connection that could not be made.
class RefusingSession final : public URLSessionDataTasking {
public:
    // Counts the request on entry, then suspends once so that the failure comes from the event
    // loop rather than inside the caller's own call. The failure is one that isRetryable accepts,
    // so delivery goes on until its attempts run out.
    QCoro::Task<Result<HttpResult>> data(HttpRequest) override {
        ++requests;
        co_await QCoro::sleepFor(0ms);
        co_return failure(urlError(UrlErrorCode::cannotConnectToHost));
    }
    int requests = 0;
};

// Notes each wait in milliseconds and finishes without suspending, so the long delays asked for
// below take no real time.
class RecordedWaits final : public Delay {
public:
    QCoro::Task<> wait(std::chrono::milliseconds duration) override {
        waits.push_back(duration.count());
        co_return;
    }
    std::vector<qint64> waits;
};

}  // namespace

// Gives deliver more attempts than delays and checks which delay each retry takes, both in the
// waits asked for and in the log text.
TEST(Delivery, WaitsAreTakenByAttemptAndClampedToTheLast) {
    auto session = std::make_shared<RefusingSession>();
    auto delay = std::make_shared<RecordedWaits>();
    auto settings = std::make_shared<DeliverySettings>();
    settings->maxAttempts = 6;
    // Six attempts have five gaps between them but there are two delays: the first gap takes 0.25
    // s, the second 2.5 s, and the other three take the last entry again.
    settings->retryDelays = {0.25, 2.5};
    settings->session = session;
    settings->delay = delay;
    QStringList retrying;
    std::mutex mutex;
    // The sink refers to the local list and mutex, so it has to be taken out before they go out of
    // scope. It keeps just the "Retrying" lines, one for each gap.
    setLogSinkForTesting([&](const QString& message, const QString&) {
        std::lock_guard lock(mutex);
        if (message.startsWith(QStringLiteral("Retrying"))) retrying << message;
    });
    const bool done =
        test::runFor(deliver(settings, QStringLiteral("e"), QStringLiteral("id"), QStringLiteral("sig"), "{}", 0));
    // Comes before the assertion because a failed ASSERT returns from the test at once, which
    // would leave the sink pointing at dead locals.
    setLogSinkForTesting({});
    ASSERT_TRUE(done);
    EXPECT_EQ(session->requests, 6);
    // Seconds become milliseconds: 0.25 gives 250 and 2.5 gives 2500. There is no sixth entry,
    // since nothing is waited for after the last attempt.
    EXPECT_EQ(delay->waits, (std::vector<qint64>{250, 2500, 2500, 2500, 2500}));
    // value() gives an empty string for a missing index, so too few lines show up as a failed
    // comparison and not as an out-of-range access.
    EXPECT_EQ(retrying.value(0), QStringLiteral("Retrying analytics event 'e' in 0.25 seconds..."));
    EXPECT_EQ(retrying.value(4), QStringLiteral("Retrying analytics event 'e' in 2.5 seconds..."));
}

TEST(Retryable, ExactlySixTransportCodesAnd500502504) {
    struct Case {
        ErrorPtr error;
        bool retryable;
    };
    // The first six are failures to reach the host or to keep the connection. Cancellation,
    // certificate trouble, bad addresses and unusable answers are expected to fail at once.
    const std::vector<Case> cases = {
        {urlError(UrlErrorCode::timedOut), true},
        {urlError(UrlErrorCode::cannotFindHost), true},
        {urlError(UrlErrorCode::cannotConnectToHost), true},
        {urlError(UrlErrorCode::networkConnectionLost), true},
        {urlError(UrlErrorCode::dnsLookupFailed), true},
        {urlError(UrlErrorCode::notConnectedToInternet), true},
        {urlError(UrlErrorCode::cancelled), false},
        {urlError(UrlErrorCode::secureConnectionFailed), false},
        {urlError(UrlErrorCode::serverCertificateUntrusted), false},
        {urlError(UrlErrorCode::badURL), false},
        {urlError(UrlErrorCode::badServerResponse), false},
        {urlError(UrlErrorCode::cannotParseResponse), false},
        {urlError(UrlErrorCode::unknown), false},
        // The code alone is not enough: it must be a URL-loading error.
        {std::make_shared<PlatformError>(QStringLiteral("POSIX"), -1001, QStringLiteral("x")), false},
        {std::make_shared<PlatformError>(QStringLiteral("AnalyticsError"), 0, QStringLiteral("x")), false},
        {AnalyticsError::invalidResponse(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isRetryable(c.error), c.retryable) << c.error->domain().toStdString() << " " << c.error->code();
    }
    // The list takes in the neighbours of the retried statuses and the edges of each hundred. 503,
    // 408 and 429 are expected not to be retried, so a range test such as "500 and above" would
    // fail here.
    for (int status :
         {100, 101, 199, 204, 300, 301, 304, 400, 401, 404, 408, 429, 499, 500, 501, 502, 503, 504, 505, 599}) {
        const bool expected = status == 500 || status == 502 || status == 504;
        EXPECT_EQ(isRetryable(AnalyticsError::httpError(status, QStringLiteral("x"))), expected) << status;
    }
}

TEST(AnalyticsErrorText, DescriptionsAsTheServerSentThem) {
    EXPECT_EQ(AnalyticsError::httpError(404, QStringLiteral("not found"))->localizedDescription(),
              QStringLiteral("HTTP error 404: not found"));
    // A null body text leaves the colon and the space after it in place, which the log
    // expectations elsewhere also depend on.
    EXPECT_EQ(AnalyticsError::httpError(500, QString())->localizedDescription(), QStringLiteral("HTTP error 500: "));
    EXPECT_EQ(AnalyticsError::invalidResponse()->localizedDescription(),
              QStringLiteral("Invalid response from analytics server"));
}

// Whole numbers keep a ".0", and other values take the fewest digits that read back as the same
// double: 0.1 stays "0.1", while the neighbouring value just above 0.3 needs all 17 digits.
TEST(LogNumbers, ShortestTextWithAFractionalPart) {
    const std::vector<std::pair<double, const char*>> cases = {
        {1.0, "1.0"},
        {2.0, "2.0"},
        {4.0, "4.0"},
        {0.5, "0.5"},
        {2.25, "2.25"},
        {0.1, "0.1"},
        {0.30000000000000004, "0.30000000000000004"},
        {10.0, "10.0"},
        {0.0, "0.0"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(formatSeconds(value), QString::fromLatin1(expected)) << value;
}
