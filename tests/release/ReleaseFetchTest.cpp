// The release manifest fetch against the HTTPS test server through the real HTTP session.
#include "release/ReleaseFetch.h"

#include "flow/InstallerError.h"
#include "platform/HttpSession.h"
#include "release/ReleaseInfoParser.h"

#include "testing/CoroTest.h"
#include "testserver/HttpTestHelpers.h"
#include "testserver/HttpsTestServer.h"
#include "testing/PrivateNetwork.h"

#include <QTcpServer>

#include <gtest/gtest.h>

#include <coroutine>
#include <functional>
#include <memory>
#include <iostream>

using namespace kelpa;
using namespace kelpa::test;
using namespace std::chrono_literals;

namespace {

const QString manifestPath = QStringLiteral("/download/latest-mac.yml");

ScriptedResponse page(QByteArray body, int status = 200) {
    ScriptedResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

QByteArray manifest(const QByteArray& version, const QByteArray& file) {
    return "version: " + version + "\nfiles:\n  - url: " + file + "\n    sha512: c2hhNTEy\n    size: 1234\npath: " +
           file + "\nsha512: c2hhNTEy\n";
}

std::optional<Result<ReleaseInfo>> fetch(std::shared_ptr<URLSessionDataTasking> session, const QUrl& feed) {
    return runFor(fetchReleaseInfo(session, feed));
}

// "version", "path" or "sha512" when the fetch failed with the parser's missingField, else empty.
QString missingField(const std::optional<Result<ReleaseInfo>>& result) {
    if (!result || result->ok()) return {};
    const auto* parseError = ReleaseInfoParser::asParseError(result->error());
    return parseError ? parseError->field() : QString();
}

bool isServerUnreachable(const std::optional<Result<ReleaseInfo>>& result) {
    if (!result || result->ok()) return false;
    const InstallerError* error = asInstallerError(result->error());
    return error && *error == InstallerError::serverUnreachable();
}

qint64 transportCode(const std::optional<Result<ReleaseInfo>>& result) {
    if (!result || result->ok()) return 0;
    const ErrorPtr& error = result->error();
    return error->domain() == QLatin1String(ErrorDomain::urlLoading) ? error->code() : 0;
}

// Records the request and answers with an empty 200.
class RecordingSession final : public URLSessionDataTasking {
public:
    QCoro::Task<Result<HttpResult>> data(HttpRequest request) override {
        requests.append(request);
        co_return HttpResult{};
    }
    QList<HttpRequest> requests;
};

// Answers each request with a manifest once the test says so.
class HeldSession final : public URLSessionDataTasking {
public:
    QCoro::Task<Result<HttpResult>> data(HttpRequest request) override {
        requests.append(request);
        co_await Held{this};
        co_return HttpResult{manifest("4.0.0", "kelpa-4.0.0.zip"), HttpResponse{200, {}}};
    }
    bool waiting() const { return static_cast<bool>(m_waiter); }
    void answer() {
        if (std::coroutine_handle<> waiter = std::exchange(m_waiter, {})) waiter.resume();
    }
    QList<HttpRequest> requests;

private:
    struct Held {
        HeldSession* session;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiter) { session->m_waiter = waiter; }
        void await_resume() const noexcept {}
    };
    std::coroutine_handle<> m_waiter;
};

}  // namespace

TEST(ReleaseFetch, AsksForAFreshCopyWithAOneMinuteTimeOutAndNoHeaders) {
    const auto session = std::make_shared<RecordingSession>();
    const QUrl feed(QStringLiteral("https://releases.example/download/latest-mac.yml"));
    const auto result = runFor(fetchReleaseInfo(session, feed));
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(session->requests.size(), 1);
    const HttpRequest& request = session->requests[0];
    EXPECT_EQ(request.url, feed);
    EXPECT_EQ(request.method, "GET");
    EXPECT_TRUE(request.headers.isEmpty());
    EXPECT_TRUE(request.body.isEmpty());
    EXPECT_EQ(request.cachePolicy, HttpRequest::CachePolicy::reloadIgnoringLocalCacheData);
    EXPECT_EQ(request.timeout, 60s);
}

// The caller's URL and its reference to the session may go away while the request is out (a
// download manager destroyed mid-fetch): the call reads neither afterwards.
TEST(ReleaseFetch, NeitherTheFeedUrlNorTheSessionNeedOutliveTheCall) {
    auto session = std::make_shared<HeldSession>();
    const std::weak_ptr<HeldSession> held = session;
    auto feed = std::make_unique<QUrl>(QStringLiteral("https://releases.example/download/latest-mac.yml"));
    auto fetching = fetchReleaseInfo(session, *feed);
    feed.reset();
    session.reset();
    ASSERT_FALSE(held.expired());
    ASSERT_TRUE(held.lock()->waiting());
    held.lock()->answer();
    const auto result = runFor(std::move(fetching));
    ASSERT_TRUE(result && result->ok());
    EXPECT_EQ((*result)->downloadURL, QUrl(QStringLiteral("https://releases.example/download/kelpa-4.0.0.zip")));
    EXPECT_TRUE(held.expired());
}

TEST(ReleaseFetch, BaseUrlIsTheFeedsDirectory) {
    EXPECT_EQ(releaseBaseURL(QUrl(QStringLiteral("https://h.example:8443/download/latest-mac.yml"))),
              QUrl(QStringLiteral("https://h.example:8443/download/")));
}

TEST(ReleaseFetch, ErrorPagesAndEmptyBodiesLackTheVersion) {
    HttpsTestServer server;
    const auto session = std::make_shared<HttpSession>(testTrust());
    struct Case {
        const char* name;
        ScriptedResponse response;
    };
    const std::vector<Case> cases = {
        {"404 HTML page", page("<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>\n"
                               "<body><h1>Not Found</h1><p>version 2 is not here</p></body></html>\n",
                               404)},
        {"500 page", page("Internal Server Error\n", 500)},
        {"empty 200", page("")},
    };
    for (const Case& c : cases) {
        server.route(manifestPath.toUtf8(), c.response);
        const auto result = fetch(session, server.url(manifestPath));
        EXPECT_EQ(missingField(result), QStringLiteral("version")) << c.name;
    }
}

TEST(ReleaseFetch, ABodyThatIsNotUtf8MeansTheServerIsUnreachable) {
    HttpsTestServer server;
    const auto session = std::make_shared<HttpSession>(testTrust());
    const std::vector<QByteArray> bodies = {
        "version: 1.2.3\npath: Caf\xe9-d\xe9j\xe0.zip\nsha512: x\n",  // Latin-1 accented letters
        "version: 1.2.3\npath: a.zip\nsha512: \xc3",                    // cut inside a sequence
    };
    for (const QByteArray& body : bodies) {
        server.route(manifestPath.toUtf8(), page(body));
        const auto result = fetch(session, server.url(manifestPath));
        EXPECT_TRUE(isServerUnreachable(result)) << body.toHex().constData();
    }
}

TEST(ReleaseFetch, NeverAnswersFromACache) {
    HttpsTestServer server;
    const auto session = std::make_shared<HttpSession>(testTrust());
    ScriptedResponse first = page(manifest("1.0.0", "kelpa-1.0.0.zip"));
    first.headers = {{"Cache-Control", "max-age=3600"}, {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}};
    server.route(manifestPath.toUtf8(), first);
    const auto before = fetch(session, server.url(manifestPath));
    server.route(manifestPath.toUtf8(), page(manifest("2.0.0", "kelpa-2.0.0.zip")));
    const auto after = fetch(session, server.url(manifestPath));

    EXPECT_EQ(server.requests().size(), 2);
    for (const RecordedRequest& request : server.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.path, manifestPath.toUtf8());
        EXPECT_TRUE(request.header("If-Modified-Since").isEmpty());
    }
    ASSERT_TRUE(before && before->ok());
    ASSERT_TRUE(after && after->ok());
    EXPECT_EQ((*before)->version, QStringLiteral("1.0.0"));
    EXPECT_EQ((*after)->version, QStringLiteral("2.0.0"));
}

TEST(ReleaseFetch, ABareFileNameLivesInTheFeedsDirectory) {
    HttpsTestServer server;
    const auto session = std::make_shared<HttpSession>(testTrust());
    server.route(manifestPath.toUtf8(), page("version: 3.1.4\npath: kelpa-3.1.4-mac.zip\nsha512: c2hh\nsize: 42\n"));
    const auto result = fetch(session, server.url(manifestPath));
    ASSERT_TRUE(result && result->ok());
    EXPECT_EQ((*result)->version, QStringLiteral("3.1.4"));
    EXPECT_EQ((*result)->downloadURL, server.url(QStringLiteral("/download/kelpa-3.1.4-mac.zip")));
    EXPECT_EQ((*result)->sha512, QStringLiteral("c2hh"));
    EXPECT_EQ((*result)->fileSizeBytes, 42);
}

TEST(ReleaseFetch, TransportFailuresPassThroughUnchanged) {
    struct Case {
        const char* name;
        UrlErrorCode expected;
        std::function<std::optional<Result<ReleaseInfo>>()> run;
        bool needsPrivateNetwork = false;  // a lookup would otherwise leave the machine
    };
    const std::vector<Case> cases = {
        {"connection refused", UrlErrorCode::cannotConnectToHost,
         [] {
             QTcpServer closed;
             EXPECT_TRUE(closed.listen(QHostAddress::LocalHost));
             QUrl feed(QStringLiteral("https://localhost") + manifestPath);
             feed.setPort(closed.serverPort());
             closed.close();
             const auto session = std::make_shared<HttpSession>(testTrust());
             return fetch(session, feed);
         }},
        {"unknown host", UrlErrorCode::cannotFindHost,
         [] {
             const auto session = std::make_shared<HttpSession>(testTrust());
             return fetch(session, QUrl(QStringLiteral("https://releases.kelpa.invalid") + manifestPath));
         },
         true},
        {"reset mid-body", UrlErrorCode::networkConnectionLost,
         [] {
             HttpsTestServer server;
             ScriptedResponse dropped = page(manifest("1.0.0", "a.zip").repeated(200));
             dropped.closeAfterBodyBytes = 100;
             server.route(manifestPath.toUtf8(), dropped);
             const auto session = std::make_shared<HttpSession>(testTrust());
             return fetch(session, server.url(manifestPath));
         }},
        {"untrusted certificate", UrlErrorCode::serverCertificateUntrusted,
         [] {
             HttpsTestServer::Options options;
             options.untrustedCertificate = true;
             HttpsTestServer server(options);
             server.route(manifestPath.toUtf8(), page(manifest("1.0.0", "a.zip")));
             const auto session = std::make_shared<HttpSession>(testTrust());
             return fetch(session, server.url(manifestPath));
         }},
        {"cancelled", UrlErrorCode::cancelled,
         [] {
             HttpsTestServer server;
             ScriptedResponse stall;
             stall.stall = true;
             server.route(manifestPath.toUtf8(), stall);
             const auto session = std::make_shared<HttpSession>(testTrust());
             QTimer poll;
             QObject::connect(&poll, &QTimer::timeout, [&] {
                 if (!server.requests().isEmpty()) session->cancelAll();
             });
             poll.start(5);
             return fetch(session, server.url(manifestPath));
         }},
    };
    for (const Case& c : cases) {
        if (c.needsPrivateNetwork && !inPrivateNetwork()) {
            std::cerr << "skipped '" << c.name << "': needs a private network namespace (root)\n";
            continue;
        }
        EXPECT_EQ(transportCode(c.run()), static_cast<qint64>(c.expected)) << c.name;
    }
}

// Takes the full minute: run with --gtest_also_run_disabled_tests.
TEST(ReleaseFetch, DISABLED_AServerThatNeverAnswersTimesOutAfterAMinute) {
    HttpsTestServer server;
    ScriptedResponse stall;
    stall.stall = true;
    server.route(manifestPath.toUtf8(), stall);
    const auto session = std::make_shared<HttpSession>(testTrust());
    const auto result = runFor(fetchReleaseInfo(session, server.url(manifestPath)), 90s);
    EXPECT_EQ(transportCode(result), static_cast<qint64>(UrlErrorCode::timedOut));
}
