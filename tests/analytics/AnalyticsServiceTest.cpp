// The analytics service end to end: signed events posted to the HTTPS test server through the real
// HTTP session, which checks each signature as the collector does; waits are recorded, not slept.
#include "testing/QtPrinting.h"

#include "analytics/AnalyticsService.h"

#include "flow/FlowEvents.h"
#include "http/HttpSession.h"
#include "platform/SystemVersionText.h"
#include "support/Log.h"
#include "support/Settings.h"

#include "testing/CoroTest.h"
#include "testing/PrivateNetwork.h"
#include "testserver/ConnectProxy.h"
#include "testserver/HttpTestHelpers.h"
#include "testserver/HttpsTestServer.h"

#include <QCoroTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QSemaphore>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <mutex>

using namespace kelpa;
using namespace Qt::Literals::StringLiterals;
using namespace kelpa::test;
using namespace std::chrono_literals;

namespace {

const QString collectPath = QStringLiteral("/v1/installer/collect");
// The expected log lines below spell this name out as 'stub_install', so a change of the constant
// shows up there.
const QString event = QString::fromLatin1(flowevents::eventName);

// The collector's check: the signature is HMAC-SHA256 of the RequestID under the key's own bytes.
// Computed with Qt's implementation, not the one under test.
bool signatureValid(const RecordedRequest& request) {
    const QByteArray expected =
        QMessageAuthenticationCode::hash(request.header("RequestID"), settings::analyticsSigningKey().toUtf8(),
                                         QCryptographicHash::Sha256)
            .toHex();
    // An absent RequestID is refused explicitly, because an empty text has a well-defined HMAC too
    // and a request signed that way would otherwise match.
    return !request.header("RequestID").isEmpty() && request.header("Signature") == expected;
}

// Sets status and body and leaves the other fields of the response at their defaults; tests that
// need headers or an endless body change the result further.
ScriptedResponse answer(int status, QByteArray body = {}) {
    ScriptedResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// Each wait is recorded with the number of requests the server had received when it began, then
// ends from the event loop (a wait cut short ends at once).
class RecordingDelay final : public Delay {
public:
    explicit RecordingDelay(std::function<int()> requestsSoFar) : m_requestsSoFar(std::move(requestsSoFar)) {}
    QCoro::Task<> wait(std::chrono::milliseconds duration) override {
        // Recorded before the interruption is looked at, so a wait that is cut short still appears
        // in the list.
        waits.emplace_back(duration.count(), m_requestsSoFar());
        // Completes without suspending, so the caller goes straight on to its next attempt.
        if (interrupted) co_return;
        // A zero wait still passes through the event loop, so the caller really suspends as it
        // would in a real wait, and other tasks get their turn.
        co_await m_zero.wait(0ms);
    }
    std::vector<std::pair<qint64, int>> waits;  // (milliseconds, requests so far)
    bool interrupted = false;

private:
    std::function<int()> m_requestsSoFar;
    TimerDelay m_zero;
};

// Awaiting one after the other does not put them in sequence: a task has already run to its first
// suspension when it is handed in, so both are under way, and this one ends when the later of them
// has ended.
QCoro::Task<> both(QCoro::Task<> first, QCoro::Task<> second) {
    co_await std::move(first);
    co_await std::move(second);
}

// Empty for a request without an event (a redirect followed with another method).
QJsonObject paramsOf(const RecordedRequest& request) {
    // Qt's JSON accessors give empty values for whatever is missing or of another type, so an
    // empty or malformed body falls through to the empty case without a check of its own.
    const QJsonArray events = QJsonDocument::fromJson(request.body).object()[QStringLiteral("events")].toArray();
    return events.isEmpty() ? QJsonObject() : events.first().toObject()[QStringLiteral("params")].toObject();
}

// Joins the real service and session to a local HTTPS server, a delay that records, and a log
// sink. The server's handler runs outside the test's thread (one test blocks in it while its own
// event loop runs), so the script, the request counts and the log lines are kept behind mutexes.
// Tests set a script, call track() and then compare requests, lines and waits.
class Collector : public ::testing::Test {
protected:
    void SetUp() override {
        // The category is kept in front of the message, so comparing lines checks it too. The sink
        // captures the fixture and therefore has to be removed in TearDown, before the fixture is
        // gone.
        setLogSinkForTesting([this](const QString& message, const QString& category) {
            std::lock_guard lock(m_linesMutex);
            m_lines << category + QStringLiteral(" | ") + message;
        });
        // With a machine id present, a service made again within the test gets the same
        // identifier, and none has to be stored.
        QFile machineId(dir.filePath(QStringLiteral("machine-id")));
        ASSERT_TRUE(machineId.open(QIODevice::WriteOnly));
        machineId.write("0f1e2d3c4b5a69788796a5b4c3d2e1f0\n");
        machineId.close();
        QFile plist(dir.filePath(QStringLiteral("Info.plist")));
        ASSERT_TRUE(plist.open(QIODevice::WriteOnly));
        plist.write(
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>"
            "<string>2.4.1</string></dict></plist>");
        plist.close();
        makeService(server.url(collectPath));
        server.setHandler([this](const RecordedRequest& request) { return respond(request); });
    }
    void TearDown() override { setLogSinkForTesting({}); }

    // Replaces the service, so a test can point it at another address or put a session of its own
    // in place of the real one. The delay stays the same object, so its record runs on across
    // services.
    void makeService(const QUrl& collectionURL, std::shared_ptr<URLSessionDataTasking> via = nullptr) {
        AnalyticsEnvironment environment;
        const IdentitySources identity{{dir.filePath(QStringLiteral("machine-id"))},
                                       dir.filePath(QStringLiteral("data"))};
        environment.infoPlistPath = dir.filePath(QStringLiteral("Info.plist"));
        environment.collectionURL = collectionURL;
        environment.delay = delay;
        service = std::make_unique<AnalyticsService>(deviceIdentifier(identity), via ? via : session, environment);
    }

    // Answers the n-th request of an event (by its RequestID, counted from 0) as the script says, after
    // checking its signature; a request with a bad signature is refused as a collector would.
    void script(std::function<ScriptedResponse(const QByteArray& action, int n)> answers) {
        // The counts in m_seen are not reset here and need not be: they are kept by RequestID, and
        // a new event brings a new one, so a new script starts from 0 again.
        std::lock_guard lock(m_scriptMutex);
        m_script = std::move(answers);
    }

    ScriptedResponse respond(const RecordedRequest& request) {
        // Held while the script runs too, so answers are made one at a time. A script that blocks
        // holds up the other requests and a call of script() until it returns.
        std::lock_guard lock(m_scriptMutex);
        // A refused request does not advance the script. The 401 it gets would also show in the
        // expected log lines, besides in badSignatures.
        if (!signatureValid(request)) {
            ++badSignatures;
            return answer(401, "bad signature");
        }
        // The old count is the result: the first request of an event gets 0, its first retry 1.
        const int n = m_seen[request.header("RequestID")]++;
        const QByteArray action = paramsOf(request)[QStringLiteral("action")].toString().toUtf8();
        return m_script ? m_script(action, n) : answer(200);
    }

    // The task carries no result, so its end says nothing about the delivery; that is read from
    // the log lines and from what the server received.
    bool track(EventParams params) { return runFor(service->trackEvent(event, std::move(params)), 60s); }

    QStringList lines() {
        std::lock_guard lock(m_linesMutex);
        return m_lines;
    }

    static QString line(const QString& message) { return QStringLiteral("App | ") + message; }
    // The description is appended after the number is filled in, so a "%1" inside it would stay as
    // it is.
    static QString failed(int attempt, const QString& description) {
        return line(QStringLiteral("Failed to send analytics event 'stub_install' (attempt %1/4): ").arg(attempt) +
                    description);
    }
    static QString retrying(const char* seconds) {
        return line(
            QStringLiteral("Retrying analytics event 'stub_install' in %1 seconds...").arg(QLatin1String(seconds)));
    }
    // Fits an installerLaunched event with the campaign "direct" and no other; the missing space
    // after "action" is part of the logged text.
    static QString launched() {
        return line(QStringLiteral("Analytics event action'installer_launched' campaignID direct"));
    }
    static QString nonRetryable() {
        return line(QStringLiteral("Analytics event 'stub_install' failed with a non-retryable error"));
    }

    // Members are destroyed in reverse order of declaration, so the service goes before the delay
    // and the session, and those before the server. The delay's callback reads the server and
    // relies on it being declared first.
    HttpsTestServer server;
    std::shared_ptr<HttpSession> session = std::make_shared<HttpSession>(testTrust());
    // Counts the requests of the fixture's own server. For a service pointed elsewhere the second
    // number of a recorded wait says nothing about that service.
    std::shared_ptr<RecordingDelay> delay =
        std::make_shared<RecordingDelay>([this] { return static_cast<int>(server.requests().size()); });
    QTemporaryDir dir;
    std::unique_ptr<AnalyticsService> service;
    int badSignatures = 0;

private:
    std::mutex m_linesMutex;
    QStringList m_lines;
    std::mutex m_scriptMutex;
    std::function<ScriptedResponse(const QByteArray&, int)> m_script;
    std::map<QByteArray, int> m_seen;
};

// Answers with the statuses in turn, the last one for every request after them.
std::function<ScriptedResponse(const QByteArray&, int)> statuses(QList<int> list, QByteArray body = {}) {
    // With {500, 404}, request 0 gets 500, request 1 gets 404, and so does request 5, as the index
    // stops at the last entry. The list must not be empty, or the index would be -1. List and body
    // are captured by value because the script outlives this call.
    return
        [list, body](const QByteArray&, int n) { return answer(list[std::min<qsizetype>(n, list.size() - 1)], body); };
}

}  // namespace

TEST_F(Collector, OneSignedPostWithTheEventAndTheCommonParameters) {
    ASSERT_TRUE(track(flowevents::downloadStarted(QStringLiteral("Spring24"), QStringLiteral("3.1.0"), 1.5)));

    const QList<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1);
    const RecordedRequest& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, collectPath.toUtf8());
    EXPECT_EQ(badSignatures, 0);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                    .match(QString::fromLatin1(request.header("RequestID")))
                    .hasMatch());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$"))
                    .match(QString::fromLatin1(request.header("Signature")))
                    .hasMatch());
    EXPECT_EQ(request.header("Content-Type"), "application/json");

    const QJsonObject document = QJsonDocument::fromJson(request.body).object();
    // QJsonObject returns its keys sorted, so this checks which members there are and not the
    // order in which they were sent.
    EXPECT_EQ(document.keys(), (QStringList{u"client_id"_s, u"events"_s}));
    EXPECT_EQ(document[QStringLiteral("client_id")].toString(), service->clientID());
    const QJsonObject params = paramsOf(request);
    // Compared as a whole object, so a parameter too many fails as well as one missing. Four come
    // from the event and seven are added to it by the service. The size goes out as the text
    // "1.5", not as a number, and 2.4.1 is the version in the fixture's Info.plist.
    const QJsonObject expected{
        {u"action"_s, u"download_started"_s},  {u"campaign_id"_s, u"Spring24"_s},
        {u"kelpa_version"_s, u"3.1.0"_s},      {u"file_size_mb"_s, u"1.5"_s},
        {u"engagement_time_msec"_s, 100},      {u"session_id"_s, service->sessionID()},
        {u"platform"_s, u"mac_x64"_s},         {u"os_version"_s, systemVersionText()},
        {u"device_id"_s, service->deviceID()}, {u"brand"_s, u"global"_s},
        {u"installer_version"_s, u"2.4.1"_s},
    };
    EXPECT_EQ(params, expected) << request.body.toStdString();
    EXPECT_EQ(service->deviceID(), service->clientID());

    // A first request that succeeds writes no delivery line.
    EXPECT_EQ(lines(),
              QStringList{line(QStringLiteral("Analytics event action'download_started' campaignID Spring24"))});
    EXPECT_TRUE(delay->waits.empty());
}

TEST_F(Collector, TheKeyIsNeverSentNorLogged) {
    // The 500 leads to a retry and the 404 ends the event, so the search below covers two requests
    // and the log lines of both kinds of failure.
    script(statuses({500, 404}, "not found"));
    ASSERT_TRUE(track(flowevents::installerLaunched(QStringLiteral("direct"))));
    const QByteArray key = settings::analyticsSigningKey().toUtf8();
    ASSERT_EQ(key.size(), 32);
    ASSERT_EQ(server.requests().size(), 2);
    for (const RecordedRequest& request : server.requests()) {
        EXPECT_FALSE(request.body.contains(key));
        EXPECT_FALSE(request.path.contains(key));
        // Covers all headers, the Signature included, since that one is derived from the key.
        for (const auto& [name, value] : request.headers) EXPECT_FALSE(value.contains(key)) << name.toStdString();
    }
    for (const QString& logged : lines()) EXPECT_FALSE(logged.contains(QString::fromUtf8(key)));
}

TEST_F(Collector, ThreeServerErrorsThenSuccessSendFourIdenticalRequests) {
    script(statuses({500, 500, 500, 200}, "try later"));
    ASSERT_TRUE(track(flowevents::installerLaunched(QStringLiteral("direct"))));

    const QList<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 4);
    // A retry repeats the first request to the byte: the RequestID is drawn once for an event, not
    // once for a request, so a collector can recognise a repeat.
    for (const RecordedRequest& request : requests) {
        EXPECT_EQ(request.header("RequestID"), requests[0].header("RequestID"));
        EXPECT_EQ(request.header("Signature"), requests[0].header("Signature"));
        EXPECT_EQ(request.body, requests[0].body);
    }
    EXPECT_EQ(badSignatures, 0);
    // Each pair is the wait in milliseconds and the requests received by then: {2000, 2} says that
    // the 2 s wait began after the second request and before the third.
    EXPECT_EQ(delay->waits, (std::vector<std::pair<qint64, int>>{{1000, 1}, {2000, 2}, {4000, 3}}));
    const QString error = QStringLiteral("HTTP error 500: try later");
    EXPECT_EQ(lines(),
              (QStringList{launched(), failed(1, error), retrying("1.0"), failed(2, error), retrying("2.0"),
                           failed(3, error), retrying("4.0"),
                           line(QStringLiteral("Analytics event 'stub_install' sent successfully after 3 retries"))}));
}

TEST_F(Collector, RetryableStatusesGiveUpAfterTheFourthRequestWithoutWaiting) {
    // Server, log and service are shared by all turns, so the counts are taken before each event
    // and what is compared is the difference; only the waits are cleared.
    for (const int status : {500, 502, 504}) {
        SCOPED_TRACE(status);
        script(statuses({status}));
        const qsizetype before = server.requests().size();
        const qsizetype linesBefore = lines().size();
        delay->waits.clear();
        ASSERT_TRUE(track(flowevents::installerLaunched(QStringLiteral("direct"))));
        EXPECT_EQ(server.requests().size() - before, 4);
        EXPECT_EQ(delay->waits.size(), 3u) << "no wait after the fourth request";
        // The scripted body is empty, which leaves the description ending in a colon and a space,
        // as logged.
        const QString error = QStringLiteral("HTTP error %1: ").arg(status);
        EXPECT_EQ(lines().mid(linesBefore),
                  (QStringList{launched(), failed(1, error), retrying("1.0"), failed(2, error), retrying("2.0"),
                               failed(3, error), retrying("4.0"), failed(4, error),
                               line(QStringLiteral("Analytics event 'stub_install' failed after 4 attempts"))}));
    }
}

TEST_F(Collector, OtherStatusesAreSentOnce) {
    // The description holds UTF-8 bytes and is decoded for the comparison, so that the accented
    // and the byte-order-mark case can be written as plain literals.
    struct Case {
        int status;
        QByteArray body;
        const char* description;
    };
    // Sent once even for 503, 501 and 505: being a 5xx status is not enough for a retry. Three
    // rules for the body show as well: an empty one stays empty, one that is not valid UTF-8
    // becomes "No response body", and a byte-order mark is kept as a character.
    const std::vector<Case> cases = {
        {404, "not found", "HTTP error 404: not found"},
        {503, "busy", "HTTP error 503: busy"},
        {501, "", "HTTP error 501: "},
        {400, "bad", "HTTP error 400: bad"},
        {404, "\xff\xfe\x80 bad", "HTTP error 404: No response body"},
        {400, "\xff\xfe\x80 bad", "HTTP error 400: No response body"},
        {505, "\xe2\x82", "HTTP error 505: No response body"},  // a sequence cut off at the end
        {429, "caf\xc3\xa9", "HTTP error 429: caf\u00e9"},
        {418,
         "\xef\xbb\xbf"
         "tea",
         "HTTP error 418: \ufefftea"},
        // Any status line that arrived is an answer: a 407 (the code Qt gives a proxy's demand too),
        // a redirect without a Location, statuses no standard names.
        {407, "who are you", "HTTP error 407: who are you"},
        {302, "moved", "HTTP error 302: moved"},
        {303, "", "HTTP error 303: "},
        {600, "odd", "HTTP error 600: odd"},
        {999, "odder", "HTTP error 999: odder"},
        {199, "", "HTTP error 199: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        script(statuses({c.status}, c.body));
        const qsizetype before = server.requests().size();
        const qsizetype linesBefore = lines().size();
        ASSERT_TRUE(track(flowevents::installerLaunched(QStringLiteral("direct"))));
        EXPECT_EQ(server.requests().size() - before, 1);
        // The attempt still reads 1/4 although no other will follow; the line after it says why.
        EXPECT_EQ(lines().mid(linesBefore),
                  (QStringList{launched(), failed(1, QString::fromUtf8(c.description)), nonRetryable()}));
    }
    EXPECT_TRUE(delay->waits.empty());
}

// A redirect is the collector's answer, reported with its body: none is followed, so an event
// never goes to another address (here the collector's own, which would take it).
TEST_F(Collector, RedirectsAreAnswersAndNotFollowed) {
    for (const int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        // Captures the loop's status by reference, so it is meant for this turn; the next turn
        // replaces it before it sends anything.
        script([&](const QByteArray&, int n) {
            // If the redirect were followed with the same RequestID, the second request would be
            // accepted here, and both the request count and the log lines below would differ.
            if (n > 0) return answer(200);
            ScriptedResponse moved = answer(status, "moved");
            moved.headers = {{"Location", server.url(collectPath).toEncoded()}};
            return moved;
        });
        const qsizetype before = server.requests().size();
        const qsizetype linesBefore = lines().size();
        ASSERT_TRUE(track(flowevents::installerLaunched(QStringLiteral("direct"))));
        EXPECT_EQ(server.requests().size() - before, 1);
        EXPECT_EQ(
            lines().mid(linesBefore),
            (QStringList{launched(), failed(1, QStringLiteral("HTTP error %1: moved").arg(status)), nonRetryable()}));
    }
}

// An answer's body is held up to 1 MiB: an error page beyond it is cut there, and a 2xx answer with
// an endless body is still a delivery.
TEST_F(Collector, AnswerBodiesAreCutAtTheMaximum) {
    auto endless = [](int status) {
        ScriptedResponse response;
        response.status = status;
        // 2 to the power of 40 bytes, 1 TiB, which could not arrive within the test's time. The
        // cast is needed because shifting a plain int by 40 is undefined.
        response.fillerBodyBytes = qint64(1) << 40;
        // Without a length the client cannot tell from the headers how much is coming and has to
        // stop by its own count.
        response.sendContentLength = false;
        return response;
    };
    script([&](const QByteArray&, int) { return endless(404); });
    ASSERT_TRUE(track(flowevents::installerLaunched(QStringLiteral("direct"))));
    // The log line carries the cut body in full, up to the session's limit and not a character
    // more, so the comparison pins the exact place of the cut.
    const QString cut = QStringLiteral("HTTP error 404: ") + QString(HttpRequest::defaultMaximumBodyBytes, u'x');
    EXPECT_EQ(lines(), (QStringList{launched(), failed(1, cut), nonRetryable()}));

    const qsizetype linesBefore = lines().size();
    script([&](const QByteArray&, int) { return endless(200); });
    ASSERT_TRUE(track(flowevents::installerLaunched(QStringLiteral("direct"))));
    // Cutting the body is no failure of its own: the status decides, so a 200 leaves the launch
    // line alone, without a retry or an error.
    EXPECT_EQ(lines().mid(linesBefore), QStringList{launched()});
    EXPECT_EQ(server.requests().size(), 2);
}

// Events take the proxy from the environment like every request; a proxy's 407 is an answer,
// reported as such and not retried.
TEST_F(Collector, EventsGoThroughTheProxyAndItsRefusalIsAnAnswer) {
    {
        ConnectProxy proxy;
        // The lower-case name of the variable is used here and the upper-case one further down, so
        // both spellings are covered.
        const ProxyVariables variables({{"https_proxy", proxy.url()}});
        ASSERT_TRUE(track(flowevents::installerLaunched(QStringLiteral("direct"))));
        // One target at the proxy and one request at the server together show that the event was
        // tunnelled; a direct connection would leave the proxy's list empty.
        EXPECT_EQ(proxy.targets().size(), 1);
        EXPECT_EQ(server.requests().size(), 1);
        EXPECT_EQ(lines(), QStringList{launched()});
    }
    // This proxy refuses the tunnel and sends a body with its refusal. That body does not appear
    // in the expected line, unlike the body of a 407 that comes from the collector itself.
    ConnectProxy refusing(ConnectProxy::Options{true, "who are you"});
    const ProxyVariables variables({{"HTTPS_PROXY", refusing.url()}});
    const qsizetype linesBefore = lines().size();
    ASSERT_TRUE(track(flowevents::installerLaunched(QStringLiteral("direct"))));
    EXPECT_EQ(refusing.targets().size(), 1);
    // Still the one request from the first half: the refused event reached the proxy and went no
    // further.
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_EQ(lines().mid(linesBefore),
              (QStringList{launched(), failed(1, QStringLiteral("HTTP error 407: ")), nonRetryable()}));
    EXPECT_TRUE(delay->waits.empty());
}

TEST_F(Collector, AnUnreachableHostIsRetriedAndGivenUp) {
    // Listening once makes the system pick a free port; after the close below its number is known
    // and nobody answers on it.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    QUrl url = server.url(collectPath);
    url.setPort(closed.serverPort());
    closed.close();  // nothing listens there any more: connections are refused
    makeService(url);

    ASSERT_TRUE(track(flowevents::installerLaunched(QStringLiteral("direct"))));
    // No answer arrives at all, so the line carries the standard text of the transport error where
    // the other tests have "HTTP error" and a status.
    const QString error = urlErrorDescription(UrlErrorCode::cannotConnectToHost);
    EXPECT_EQ(lines(), (QStringList{launched(), failed(1, error), retrying("1.0"), failed(2, error), retrying("2.0"),
                                    failed(3, error), retrying("4.0"), failed(4, error),
                                    line(QStringLiteral("Analytics event 'stub_install' failed after 4 attempts"))}));
}

TEST_F(Collector, AnUnknownHostIsRetriedAndGivenUp) {
    // Only inside the private network, where the lookup fails locally and nothing leaves the machine.
    if (!inPrivateNetwork()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    // Names under .invalid are reserved and never resolve, so the failure does not depend on who
    // owns a domain.
    makeService(QUrl(QStringLiteral("https://collect.kelpa.invalid/v1/installer/collect")));

    ASSERT_TRUE(track(flowevents::installerLaunched(QStringLiteral("direct"))));
    // The lookup fails at once; on a heavily loaded machine one may instead run into the request's
    // 10 s time-out, which is retried the same way.
    QStringList seen = lines();
    const QString error = urlErrorDescription(UrlErrorCode::cannotFindHost);
    // Maps a possible time-out line to the text of a failed lookup, so one expected list fits both
    // outcomes while the number and order of the attempts stay strict.
    seen.replaceInStrings(urlErrorDescription(UrlErrorCode::timedOut), error);
    EXPECT_EQ(seen, (QStringList{launched(), failed(1, error), retrying("1.0"), failed(2, error), retrying("2.0"),
                                 failed(3, error), retrying("4.0"), failed(4, error),
                                 line(QStringLiteral("Analytics event 'stub_install' failed after 4 attempts"))}));
    EXPECT_EQ(delay->waits.size(), 3u);
}

// A certificate that cannot be verified will not get better by waiting, so this transport error
// counts as final, unlike a refused connection or a time-out.
TEST_F(Collector, AnUntrustedServerIsNotRetried) {
    HttpsTestServer::Options options;
    options.untrustedCertificate = true;
    HttpsTestServer untrusted(options);
    makeService(untrusted.url(collectPath));

    ASSERT_TRUE(track(flowevents::installerLaunched(QStringLiteral("direct"))));
    EXPECT_EQ(lines(),
              (QStringList{launched(), failed(1, urlErrorDescription(UrlErrorCode::serverCertificateUntrusted)),
                           nonRetryable()}));
    // The connection fails while it is being secured, before the request is sent, so neither the
    // event nor its signature reaches that server.
    EXPECT_TRUE(untrusted.requests().isEmpty());
    EXPECT_TRUE(delay->waits.empty());
}

// The waits end at once, yet the sequence goes on as after full ones: the attempts count 1 and 2,
// the retry lines still name 1.0 and 2.0 seconds, and no line tells of the interruption.
TEST_F(Collector, AnInterruptedWaitIsNeitherLoggedNorCounted) {
    delay->interrupted = true;
    script(statuses({500, 500, 200}));
    ASSERT_TRUE(track(flowevents::installerLaunched(QStringLiteral("direct"))));
    EXPECT_EQ(server.requests().size(), 3);
    const QString error = QStringLiteral("HTTP error 500: ");
    EXPECT_EQ(lines(),
              (QStringList{launched(), failed(1, error), retrying("1.0"), failed(2, error), retrying("2.0"),
                           line(QStringLiteral("Analytics event 'stub_install' sent successfully after 2 retries"))}));
}

TEST_F(Collector, ConcurrentEventsAreDeliveredIndependently) {
    // The launch event fails twice before it is taken; the resume event goes through at once.
    script([](const QByteArray& action, int n) { return answer(action == "installer_launched" && n < 2 ? 502 : 200); });
    // The call starts the event at once; holding both tasks before awaiting either of them is what
    // makes the two overlap.
    QCoro::Task<> first = service->trackEvent(event, flowevents::installerLaunched(QStringLiteral("direct")));
    QCoro::Task<> second = service->trackEvent(event, flowevents::downloadResumed(QStringLiteral("direct")));
    ASSERT_TRUE(runFor(both(std::move(first), std::move(second)), 60s));

    // Requests of overlapping events may arrive in any order, so they are grouped by action first;
    // within a group the order is that of the attempts.
    std::map<QByteArray, QList<RecordedRequest>> byAction;
    for (const RecordedRequest& request : server.requests())
        byAction[paramsOf(request)[QStringLiteral("action")].toString().toUtf8()].append(request);
    // These stop the test before the groups are indexed with [0], which must not happen on an
    // empty list.
    ASSERT_EQ(byAction["installer_launched"].size(), 3);
    ASSERT_EQ(byAction["download_resumed"].size(), 1);
    const RecordedRequest& launch = byAction["installer_launched"][0];
    const RecordedRequest& resume = byAction["download_resumed"][0];
    EXPECT_NE(launch.header("RequestID"), resume.header("RequestID"));
    EXPECT_NE(launch.header("Signature"), resume.header("Signature"));
    // Session and device belong to the service and are the same in both events, while RequestID
    // and signature belong to the single event.
    for (const QString& key : {u"session_id"_s, u"device_id"_s})
        EXPECT_EQ(paramsOf(launch)[key], paramsOf(resume)[key]) << key.toStdString();
    EXPECT_EQ(badSignatures, 0);
    const QStringList logged = lines();
    EXPECT_EQ(logged.count(line(QStringLiteral("Analytics event 'stub_install' sent successfully after 2 retries"))),
              1);
    // Both failures are the launch event's, one for each 502. A third would mean that the resume
    // event had been drawn into the other one's retries.
    EXPECT_EQ(logged.filter(QStringLiteral("Failed to send")).size(), 2);
    EXPECT_EQ(logged.filter(QStringLiteral("sent successfully")).size(), 1) << "the resume event needed no retry";
}

TEST_F(Collector, TheCallerGoesOnWhileARequestIsPending) {
    // Lets the test decide when the server answers, so "still pending" is a fixed state here and
    // not a matter of timing.
    QSemaphore release;
    script([&release](const QByteArray&, int) {
        // The limit of 30 seconds keeps a test that fails before the release from leaving the
        // handler blocked for good.
        release.tryAcquire(1, 30000);  // holds the answer until the test lets it go
        return answer(200);
    });
    QCoro::Task<> pending = service->trackEvent(event, flowevents::installerLaunched(QStringLiteral("direct")));
    // trackEvent has returned; the event loop of this thread keeps running while the server holds the answer.
    EXPECT_TRUE(spinUntil([this] { return server.requests().size() == 1; }, 30s));
    // The server already has the request but holds its answer, so a finished task here would mean
    // that the event did not wait for its outcome.
    EXPECT_FALSE(pending.isReady());
    release.release();
    EXPECT_TRUE(runFor(std::move(pending), 30s));
}

TEST_F(Collector, AnEventInFlightOutlivesTheService) {
    script(statuses({500, 200}));
    QCoro::Task<> pending = service->trackEvent(event, flowevents::installerLaunched(QStringLiteral("direct")));
    // Destroyed while the first request is still unanswered: the 500, the wait and the second
    // request all come later, so the task itself has to hold the session, the delay and the
    // request it needs for them.
    service.reset();
    ASSERT_TRUE(runFor(std::move(pending), 30s));
    EXPECT_EQ(server.requests().size(), 2);
    EXPECT_EQ(lines().last(), line(QStringLiteral("Analytics event 'stub_install' sent successfully after 1 retries")));
}

TEST_F(Collector, EveryFlowEventReachesTheCollectorSigned) {
    // The position in this list matters: the checks below match events and requests by index, and
    // one of them names index 5.
    const std::vector<EventParams> events = {
        flowevents::installerLaunched(QStringLiteral("direct")),
        flowevents::downloadStarted(QStringLiteral("direct"), QStringLiteral("3.1.0"), 0.0),
        flowevents::downloadCompleted(QStringLiteral("direct"), 59, 100.0),
        flowevents::downloadResumed(QStringLiteral("direct")),
        flowevents::installCompleted(QStringLiteral("direct"), 120),
        flowevents::failure(QString::fromLatin1(flowevents::action::downloadFailed), QStringLiteral("direct"),
                            InstallerError::downloadFailed(urlError(UrlErrorCode::notConnectedToInternet))),
        flowevents::failure(QString::fromLatin1(flowevents::action::installFailed), QStringLiteral("direct"),
                            InstallerError::extractionFailed()),
    };
    // Each event is awaited before the next is sent, so with the server accepting every one at
    // once, request i belongs to event i.
    for (const EventParams& params : events) ASSERT_TRUE(track(params));

    const QList<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 7);
    EXPECT_EQ(badSignatures, 0);
    QSet<QByteArray> requestIDs;
    for (size_t i = 0; i < events.size(); ++i) {
        requestIDs.insert(requests[static_cast<qsizetype>(i)].header("RequestID"));
        const QJsonObject params = paramsOf(requests[static_cast<qsizetype>(i)]);
        // The seven are the common parameters the service adds. The sum also shows that no name of
        // an event's own parameters collides with one of those.
        EXPECT_EQ(params.size(), events[i].size() + 7);
        for (const auto& [key, value] : events[i]) {
            // A parameter is either text or a whole number, and its kind must survive as a JSON
            // string or number; a number sent as text would not compare equal.
            const QJsonValue expected = std::holds_alternative<QString>(value) ? QJsonValue(std::get<QString>(value))
                                                                               : QJsonValue(std::get<qint64>(value));
            EXPECT_EQ(params[key], expected) << key.toStdString();
        }
        EXPECT_EQ(params[QStringLiteral("session_id")].toInteger(), service->sessionID());
    }
    EXPECT_EQ(requestIDs.size(), 7);
    // Index 5 is the download failure above, and -1009 is the code of notConnectedToInternet: the
    // event carries the code of the underlying transport error.
    EXPECT_EQ(paramsOf(requests[5])[QStringLiteral("error_code")].toInteger(), -1009);
}

TEST_F(Collector, AnEventWithoutJsonFormIsNotSent) {
    // 0xdc00 is half of a surrogate pair and stands for no character on its own, so it has no
    // UTF-8 form and the event cannot become JSON. That shows after the event line is logged, and
    // ends the event without a request or a retry.
    ASSERT_TRUE(track({{QStringLiteral("action"), QStringLiteral("install_failed")},
                       {QStringLiteral("error_message"), QString(QChar(0xdc00))}}));
    EXPECT_EQ(lines(), (QStringList{line(QStringLiteral("Analytics event action'install_failed' campaignID none")),
                                    line(QStringLiteral("Failed to serialize analytics event 'stub_install'"))}));
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(Collector, AnEmptyEventLogsNoneAndCarriesTheCommonParameters) {
    ASSERT_TRUE(track({}));
    // The two "none" are put in for the log alone: the request's keys below hold neither an action
    // nor a campaign.
    EXPECT_EQ(lines(), QStringList{line(QStringLiteral("Analytics event action'none' campaignID none"))});
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(paramsOf(server.requests()[0]).keys(),
              (QStringList{u"brand"_s, u"device_id"_s, u"engagement_time_msec"_s, u"installer_version"_s,
                           u"os_version"_s, u"platform"_s, u"session_id"_s}));
}

namespace {

// Records each request and answers with the given result, for what the real server cannot show.
class ScriptedSession final : public URLSessionDataTasking {
public:
    // The same result is given to every call, so a failure passed in here fails all attempts of an
    // event. Nothing goes over the network.
    explicit ScriptedSession(Result<HttpResult> result) : m_result(std::move(result)) {}
    QCoro::Task<Result<HttpResult>> data(HttpRequest request) override {
        // Noted before the first suspension, so a request is on the list as soon as it has been
        // handed over, whether or not its answer is awaited.
        requests.append(request);
        co_await QCoro::sleepFor(0ms);         // answers from the event loop, as the real session does
        Result<HttpResult> answer = m_result;  // returned by moving
        co_return answer;
    }
    QList<HttpRequest> requests;

private:
    Result<HttpResult> m_result;
};

}  // namespace

TEST_F(Collector, TheRequestIsAPostWithTheThreeHeadersAndATenSecondTimeOut) {
    // The result is an empty body with status 204 and no headers, so this also shows that a
    // success other than 200 ends the delivery.
    auto recording = std::make_shared<ScriptedSession>(HttpResult{{}, {204, {}}});
    makeService(QUrl(QStringLiteral("https://collect.kelpa.invalid/v1/installer/collect")), recording);
    ASSERT_TRUE(track(flowevents::installerLaunched(QStringLiteral("direct"))));
    ASSERT_EQ(recording->requests.size(), 1);
    const HttpRequest& request = recording->requests[0];
    EXPECT_EQ(request.url, QUrl(QStringLiteral("https://collect.kelpa.invalid/v1/installer/collect")));
    EXPECT_EQ(request.method, "POST");
    // The service holds its time-out as 10.0 seconds; in the request it has to arrive as
    // milliseconds.
    EXPECT_EQ(request.timeout, 10000ms);
    EXPECT_EQ(request.cachePolicy, HttpRequest::CachePolicy::useProtocolCachePolicy);
    ASSERT_EQ(request.headers.size(), 3);
    EXPECT_EQ(request.headers[0].first, "RequestID");
    EXPECT_EQ(request.headers[1].first, "Signature");
    EXPECT_EQ(request.headers[2], (std::pair<QByteArray, QByteArray>("Content-Type", "application/json")));
    EXPECT_EQ(lines(), QStringList{launched()}) << "204 is delivered";
}

TEST_F(Collector, AnAnswerWithoutHttpStatusIsAnInvalidResponseAndNotRetried) {
    // Status 0 stands for an answer that came without an HTTP status. It is neither a success nor
    // a transport error, so it gets a text of its own and ends the event after one request.
    auto notHttp = std::make_shared<ScriptedSession>(HttpResult{"hello", {0, {}}});
    makeService(server.url(collectPath), notHttp);
    ASSERT_TRUE(track(flowevents::installerLaunched(QStringLiteral("direct"))));
    EXPECT_EQ(notHttp->requests.size(), 1);
    EXPECT_EQ(lines(), (QStringList{launched(), failed(1, QStringLiteral("Invalid response from analytics server")),
                                    nonRetryable()}));
}

TEST_F(Collector, ATimeOutIsRetried) {
    // The failure converts into the Result that the session hands out, so all four attempts see
    // the same time-out and none has to last ten seconds.
    auto timingOut = std::make_shared<ScriptedSession>(failure(urlError(UrlErrorCode::timedOut)));
    makeService(server.url(collectPath), timingOut);
    ASSERT_TRUE(track(flowevents::installerLaunched(QStringLiteral("direct"))));
    EXPECT_EQ(timingOut->requests.size(), 4);
    EXPECT_EQ(lines().last(), line(QStringLiteral("Analytics event 'stub_install' failed after 4 attempts")));
    EXPECT_EQ(lines()[1], failed(1, urlErrorDescription(UrlErrorCode::timedOut)));
}
