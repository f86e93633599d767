// The release manifest fetch against the HTTPS test server through the real HTTP session.
#include "release/ReleaseFetch.h"

#include "flow/InstallerError.h"
#include "flow/ReleaseSignatureError.h"
#include "http/HttpSession.h"
#include "release/ReleaseInfoParser.h"
#include "release/ReleaseSignature.h"
#include "support/Log.h"

#include "testing/CoroTest.h"
#include "testing/PrivateNetwork.h"
#include "testing/TestReleaseKey.h"
#include "testserver/HttpTestHelpers.h"
#include "testserver/HttpsTestServer.h"

#include <QTcpServer>

#include <atomic>

#include <gtest/gtest.h>

#include <coroutine>
#include <functional>
#include <iostream>
#include <memory>

using namespace kelpa;
using namespace kelpa::test;
using namespace std::chrono_literals;

namespace {

// Served and requested by nearly every test here. Its folder "/download/" is what a bare file name
// in a manifest is resolved against, and signaturePath below is this path with ".sig" added, so a
// change here has to be made there too.
const QString manifestPath = QStringLiteral("/download/latest-mac.yml");

// Only status and body are set; callers that need headers, an early close or another script change
// the returned object before routing it.
ScriptedResponse page(QByteArray body, int status = 200) {
    ScriptedResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// The file name goes in twice, under files and as path, and the digest and size are fixed fillers:
// no archive is downloaded here, so nothing is compared with them. Equal arguments give equal
// bytes, which the signature tests need, as they sign one copy and serve it.
QByteArray manifest(const QByteArray& version, const QByteArray& file) {
    return "version: " + version + "\nfiles:\n  - url: " + file +
           "\n    sha512: c2hhNTEy\n    size: 1234\npath: " + file + "\nsha512: c2hhNTEy\n";
}

// Passes no keys, so the fetch asks for the manifest alone. Two layers come back: the optional
// belongs to runFor, the Result to the fetch. The helpers below look at both before they read an
// error.
std::optional<Result<ReleaseInfo>> fetch(std::shared_ptr<URLSessionDataTasking> session, const QUrl& feed) {
    return runFor(fetchReleaseInfo(session, feed));
}

// "version", "path" or "sha512" when the fetch failed with the parser's missingField, else empty.
QString missingField(const std::optional<Result<ReleaseInfo>>& result) {
    // An empty optional must be caught before the dereference. A fetch without a result and one
    // that succeeded both give an empty string, so comparing with a field name fails for either.
    if (!result || result->ok()) return {};
    const auto* parseError = ReleaseInfoParser::asParseError(result->error());
    return parseError ? parseError->field() : QString();
}

// True only for a finished fetch whose error is an InstallerError equal to serverUnreachable. A
// transport error such as a lost connection gives false here and is read with transportCode
// instead.
bool isServerUnreachable(const std::optional<Result<ReleaseInfo>>& result) {
    if (!result || result->ok()) return false;
    const InstallerError* error = asInstallerError(result->error());
    return error && *error == InstallerError::serverUnreachable();
}

// Zero stands for no result, success and an error of another domain alike. That is enough for the
// callers, which compare with a particular UrlErrorCode such as timedOut, -1001.
qint64 transportCode(const std::optional<Result<ReleaseInfo>>& result) {
    if (!result || result->ok()) return 0;
    const ErrorPtr& error = result->error();
    // Codes are unique only within a domain, so the same number from another kind of error must
    // not pass for a URL error.
    return error->domain() == QLatin1String(ErrorDomain::urlLoading) ? error->code() : 0;
}

// Records the request and answers with an empty 200.
class RecordingSession final : public URLSessionDataTasking {
public:
    // Finishes without suspending, so the whole fetch runs through at once. The empty body is
    // neither a manifest nor a signature, so the fetch fails in the end; the tests using this
    // session look at what was asked.
    QCoro::Task<Result<HttpResult>> data(HttpRequest request) override {
        requests.append(request);
        co_return HttpResult{{}, HttpResponse{200, {}}};
    }
    // In the order asked: with keys, index 0 is the manifest request and index 1 the signature
    // request.
    QList<HttpRequest> requests;
};

// Answers each request with a manifest once the test says so.
class HeldSession final : public URLSessionDataTasking {
public:
    // Records the request, then parks the calling coroutine until answer() resumes it. In between,
    // a test can destroy whatever the fetch should not depend on.
    QCoro::Task<Result<HttpResult>> data(HttpRequest request) override {
        requests.append(request);
        co_await Held{this};
        co_return HttpResult{manifest("4.0.0", "kelpa-4.0.0.zip"), HttpResponse{200, {}}};
    }
    // The handle is set only while a request is parked: await_suspend stores it and answer() takes
    // it out.
    bool waiting() const { return static_cast<bool>(m_waiter); }
    void answer() {
        // The handle is taken out before resuming, so a request parked during resume() would keep
        // its own handle instead of being wiped afterwards. With nothing parked, the call does
        // nothing. No member is touched once resume() returns.
        if (std::coroutine_handle<> waiter = std::exchange(m_waiter, {})) waiter.resume();
    }
    QList<HttpRequest> requests;

private:
    // The awaiter for one parked request. await_ready is false, so the coroutine suspends each
    // time, and await_suspend returns void, which hands control back to whoever called or resumed
    // the coroutine.
    struct Held {
        HeldSession* session;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiter) { session->m_waiter = waiter; }
        void await_resume() const noexcept {}
    };
    // Room for one parked request: a second one would overwrite the handle of the first, which
    // could then no longer be resumed.
    std::coroutine_handle<> m_waiter;
};

}  // namespace

// RecordingSession keeps the request as the fetch built it, so policy, time-out and headers are
// checked before any HTTP code can add to them.
TEST(ReleaseFetch, AsksForAFreshCopyWithAOneMinuteTimeOutAndNoHeaders) {
    const auto session = std::make_shared<RecordingSession>();
    const QUrl feed(QStringLiteral("https://releases.example/download/latest-mac.yml"));
    const auto result = runFor(fetchReleaseInfo(session, feed));
    ASSERT_TRUE(result.has_value());
    // Stops the test before the index below, which needs at least one request. It also shows that
    // a fetch without keys sends no second one.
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
    // A weak reference watches the session's lifetime without prolonging it; a shared one would
    // hide a fetch that forgot to keep the session.
    const std::weak_ptr<HeldSession> held = session;
    auto feed = std::make_unique<QUrl>(QStringLiteral("https://releases.example/download/latest-mac.yml"));
    // The task starts on the call itself and runs up to the wait in HeldSession::data, so the
    // request is already out when the URL and the session reference go away below.
    auto fetching = fetchReleaseInfo(session, *feed);
    feed.reset();
    session.reset();
    // The test's own reference is gone by now, so the session can only be alive because the
    // running fetch holds one.
    ASSERT_FALSE(held.expired());
    // Has to hold before answer(), which does nothing without a parked request; the fetch would
    // then never finish.
    ASSERT_TRUE(held.lock()->waiting());
    // The temporary from lock() keeps the session alive until answer() has returned, even if the
    // resumed fetch drops its reference while it runs.
    held.lock()->answer();
    const auto result = runFor(std::move(fetching));
    ASSERT_TRUE(result && result->ok());
    // This address is worked out from the feed URL after the answer, so it comes out right only if
    // the fetch kept its own copy of the URL.
    EXPECT_EQ((*result)->downloadURL, QUrl(QStringLiteral("https://releases.example/download/kelpa-4.0.0.zip")));
    // The finished fetch has let go of its session reference; a leaked coroutine frame would still
    // hold it.
    EXPECT_TRUE(held.expired());
}

TEST(ReleaseFetch, BaseUrlIsTheFeedsDirectory) {
    // Port and closing slash both matter. Resolving "a.zip" against ".../download/" gives
    // ".../download/a.zip", while without the slash the last segment would be replaced, giving
    // "/a.zip" at the root.
    EXPECT_EQ(releaseBaseURL(QUrl(QStringLiteral("https://h.example:8443/download/latest-mac.yml"))),
              QUrl(QStringLiteral("https://h.example:8443/download/")));
}

// Without keys the status does not decide: even a 404 or 500 body goes to the parser, which then
// misses the version. With keys an error status is refused earlier, as
// AManifestWithAnErrorStatusIsNoRelease shows.
TEST(ReleaseFetch, ErrorPagesAndEmptyBodiesLackTheVersion) {
    HttpsTestServer server;
    const auto session = std::make_shared<HttpSession>(testTrust());
    struct Case {
        const char* name;
        ScriptedResponse response;
    };
    // The 404 page holds the words "version 2" in its text on purpose: prose that mentions a
    // version must not be read as the manifest's version entry.
    const std::vector<Case> cases = {
        {"404 HTML page", page("<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>\n"
                               "<body><h1>Not Found</h1><p>version 2 is not here</p></body></html>\n",
                               404)},
        {"500 page", page("Internal Server Error\n", 500)},
        {"empty 200", page("")},
    };
    for (const Case& c : cases) {
        // One server and one session serve all cases; routing the path again replaces the answer
        // given before.
        server.route(manifestPath.toUtf8(), c.response);
        const auto result = fetch(session, server.url(manifestPath));
        EXPECT_EQ(missingField(result), QStringLiteral("version")) << c.name;
    }
}

TEST(ReleaseFetch, ABodyThatIsNotUtf8MeansTheServerIsUnreachable) {
    HttpsTestServer server;
    const auto session = std::make_shared<HttpSession>(testTrust());
    // A hex escape runs on as long as hex digits follow. Here '-', 'j' and '.' end each one, so
    // every escape is a single byte. In the second body 0xC3 opens a two-byte sequence whose
    // second byte is absent.
    const std::vector<QByteArray> bodies = {
        "version: 1.2.3\npath: Caf\xe9-d\xe9j\xe0.zip\nsha512: x\n",  // Latin-1 accented letters
        "version: 1.2.3\npath: a.zip\nsha512: \xc3",                  // cut inside a sequence
    };
    for (const QByteArray& body : bodies) {
        server.route(manifestPath.toUtf8(), page(body));
        const auto result = fetch(session, server.url(manifestPath));
        EXPECT_TRUE(isServerUnreachable(result)) << body.toHex().constData();
    }
}

// A manifest is held to 1 MiB while it arrives: a longer one, with or without a length, fails the
// attempt with dataLengthExceedsMaximum; the server's endless body is never read to its end.
TEST(ReleaseFetch, AManifestLongerThanTheMaximumFailsTheAttempt) {
    HttpsTestServer server;
    const auto session = std::make_shared<HttpSession>(testTrust());
    // With a length the excess is announced before the body; without one it shows only by counting
    // the bytes as they arrive. Both ways have to end in the same error.
    for (const bool withLength : {true, false}) {
        SCOPED_TRACE(withLength);
        ScriptedResponse endless;
        // 2^40 bytes, 1 TiB, far more than could be read while the test runs. The cast comes first
        // because shifting a plain int by 40 bits is undefined.
        endless.fillerBodyBytes = qint64(1) << 40;
        endless.sendContentLength = withLength;
        server.route(manifestPath.toUtf8(), endless);
        EXPECT_EQ(transportCode(fetch(session, server.url(manifestPath))),
                  static_cast<qint64>(UrlErrorCode::dataLengthExceedsMaximum));
    }
    // At the maximum it is still read and parsed.
    QByteArray padded = manifest("4.0.0", "kelpa-4.0.0.zip");
    // Fills up to exactly 1048576 bytes. The manifest itself has 122, so 1048454 line ends are
    // added, which the parser passes over. One byte more would be over the limit, so this pins the
    // bound as inclusive.
    padded += QByteArray(1024 * 1024 - padded.size(), '\n');  // 1 MiB
    server.route(manifestPath.toUtf8(), page(padded));
    const auto result = fetch(session, server.url(manifestPath));
    ASSERT_TRUE(result && result->ok());
    EXPECT_EQ((*result)->version, QStringLiteral("4.0.0"));
}

TEST(ReleaseFetch, NeverAnswersFromACache) {
    HttpsTestServer server;
    const auto session = std::make_shared<HttpSession>(testTrust());
    ScriptedResponse first = page(manifest("1.0.0", "kelpa-1.0.0.zip"));
    // These headers invite caching: max-age would let a cache answer for an hour without asking,
    // and Last-Modified would let it ask with If-Modified-Since. The checks below rule out both.
    first.headers = {{"Cache-Control", "max-age=3600"}, {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}};
    server.route(manifestPath.toUtf8(), first);
    const auto before = fetch(session, server.url(manifestPath));
    // Changed between the two fetches, so an answer kept from the first would show itself as
    // version 1.0.0.
    server.route(manifestPath.toUtf8(), page(manifest("2.0.0", "kelpa-2.0.0.zip")));
    const auto after = fetch(session, server.url(manifestPath));

    // Two fetches, two requests: the second was not answered locally. The missing
    // If-Modified-Since then shows it asked for the full document and not just whether it had
    // changed.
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
    // A manifest without a files list: digest and size come from the top level, and the path is a
    // name with no folder or host.
    server.route(manifestPath.toUtf8(), page("version: 3.1.4\npath: kelpa-3.1.4-mac.zip\nsha512: c2hh\nsize: 42\n"));
    const auto result = fetch(session, server.url(manifestPath));
    ASSERT_TRUE(result && result->ok());
    EXPECT_EQ((*result)->version, QStringLiteral("3.1.4"));
    // The name is joined to the feed's folder on the same host and port, so the expected URL is
    // built from the server's own address.
    EXPECT_EQ((*result)->downloadURL, server.url(QStringLiteral("/download/kelpa-3.1.4-mac.zip")));
    EXPECT_EQ((*result)->sha512, QStringLiteral("c2hh"));
    EXPECT_EQ((*result)->fileSizeBytes, 42);
}

// Every case also leaves one log line naming the failure, so a server that is down, a wrong host
// name and a CA the build does not trust can be told apart.
TEST(ReleaseFetch, TransportFailuresPassThroughUnchangedAndAreLoggedByName) {
    // Each run builds its own server and session, so one case cannot leave a connection or a route
    // behind for the next. They are gone when run returns; only the result outlives them.
    struct Case {
        const char* name;
        UrlErrorCode expected;
        const char* reason;
        std::function<std::optional<Result<ReleaseInfo>>()> run;
        bool needsPrivateNetwork = false;  // a lookup would otherwise leave the machine
    };
    const std::vector<Case> cases = {
        {"connection refused", UrlErrorCode::cannotConnectToHost, "cannot connect to host",
         [] {
             // Finds a port on which nothing listens: listening without naming one lets the system
             // choose it, and closing the socket frees it again.
             QTcpServer closed;
             EXPECT_TRUE(closed.listen(QHostAddress::LocalHost));
             QUrl feed(QStringLiteral("https://localhost") + manifestPath);
             // Read while the socket still listens, since serverPort() is 0 after close().
             feed.setPort(closed.serverPort());
             closed.close();
             const auto session = std::make_shared<HttpSession>(testTrust());
             return fetch(session, feed);
         }},
        {"unknown host", UrlErrorCode::cannotFindHost, "host not found",
         [] {
             // The top-level domain "invalid" is reserved and has no hosts, so the name cannot
             // resolve. The lookup would still be sent out, which is why this case is marked for a
             // private network.
             const auto session = std::make_shared<HttpSession>(testTrust());
             return fetch(session, QUrl(QStringLiteral("https://releases.kelpa.invalid") + manifestPath));
         },
         true},
        {"reset mid-body", UrlErrorCode::networkConnectionLost, "connection lost",
         [] {
             HttpsTestServer server;
             // One manifest is 102 bytes, so 200 copies make 20400. The close after 100 bytes
             // therefore falls well inside the body and cannot be taken for its regular end.
             ScriptedResponse dropped = page(manifest("1.0.0", "a.zip").repeated(200));
             dropped.closeAfterBodyBytes = 100;
             server.route(manifestPath.toUtf8(), dropped);
             const auto session = std::make_shared<HttpSession>(testTrust());
             return fetch(session, server.url(manifestPath));
         }},
        {"untrusted certificate", UrlErrorCode::serverCertificateUntrusted, "server certificate not trusted",
         [] {
             HttpsTestServer::Options options;
             // The session still gets the same testTrust() as in the other cases; only the
             // server's certificate differs, so the failure comes from the trust check.
             options.untrustedCertificate = true;
             HttpsTestServer server(options);
             server.route(manifestPath.toUtf8(), page(manifest("1.0.0", "a.zip")));
             const auto session = std::make_shared<HttpSession>(testTrust());
             return fetch(session, server.url(manifestPath));
         }},
        {"cancelled", UrlErrorCode::cancelled, "cancelled",
         [] {
             HttpsTestServer server;
             ScriptedResponse stall;
             stall.stall = true;
             server.route(manifestPath.toUtf8(), stall);
             const auto session = std::make_shared<HttpSession>(testTrust());
             // Fires inside the event loop that fetch() runs. It cancels only once the server has
             // recorded the request, so the cancellation meets a request that is under way and not
             // one still to be sent. The timer is declared after the server and the session, so it
             // is destroyed before the objects its lambda refers to.
             QTimer poll;
             QObject::connect(&poll, &QTimer::timeout, [&] {
                 if (!server.requests().isEmpty()) session->cancelAll();
             });
             poll.start(5);
             return fetch(session, server.url(manifestPath));
         }},
    };
    QStringList lines;
    setLogSinkForTesting([&lines](const QString& message, const QString& category) {
        lines.append(category + QStringLiteral(": ") + message);
    });
    for (const Case& c : cases) {
        // Skips this one case and goes on with the rest; GTEST_SKIP would end the whole test.
        if (c.needsPrivateNetwork && !inPrivateNetwork()) {
            std::cerr << "skipped '" << c.name << "': needs a private network namespace (root)\n";
            continue;
        }
        // Emptied before the run so that the count below belongs to this case alone: a failure
        // logged twice, or not at all, is caught.
        lines.clear();
        EXPECT_EQ(transportCode(c.run()), static_cast<qint64>(c.expected)) << c.name;
        ASSERT_EQ(lines.size(), 1) << c.name;
        // Start and end are compared separately because the host and port between them differ from
        // case to case. The reason text and the number both have to match the error.
        EXPECT_TRUE(lines[0].startsWith(QStringLiteral("ReleaseFetch: Release manifest request failed: '") +
                                        QLatin1String(c.reason) + QStringLiteral("' (URL error ") +
                                        QString::number(static_cast<qint64>(c.expected)) + QStringLiteral(") for '")))
            << lines[0].toStdString();
        EXPECT_TRUE(lines[0].endsWith(manifestPath + QStringLiteral("'"))) << lines[0].toStdString();
    }
    setLogSinkForTesting({});
}

// Answers that came but are no release: the line says why, with the status they came with, and a
// good answer leaves none.
TEST(ReleaseFetch, AnswersThatAreNoReleaseAreLoggedWithTheirStatus) {
    const test::TestReleaseKey key;
    HttpsTestServer server;
    const auto session = std::make_shared<HttpSession>(testTrust());
    // Taken from the running server, as the expected lines contain the full address with its port.
    const QString feed = server.url(manifestPath).toString();
    // signedRelease decides whether the fetch gets a key. That changes the path taken: without one
    // a 404 body is parsed and reported as missing 'version', with one a 503 is refused on its
    // status before anything is parsed.
    struct Case {
        ScriptedResponse answer;
        bool signedRelease;
        QString line;  // empty: none
    };
    const std::vector<Case> cases = {
        {page("<html>Not Found</html>", 404), false,
         QStringLiteral("Release manifest unusable: missing 'version' (status 404) for '") + feed + u'\''},
        {page("version: 1.0\n"), false,
         QStringLiteral("Release manifest unusable: missing 'path' (status 200) for '") + feed + u'\''},
        {page("version: caf\xe9\n"), false,
         QStringLiteral("Release manifest unusable: not UTF-8 text (status 200) for '") + feed + u'\''},
        {page("", 503), true, QStringLiteral("Release manifest request failed: status 503 for '") + feed + u'\''},
        {page(manifest("1.0.0", "a.zip")), false, QString()},
    };
    QStringList lines;
    // The sink writes to the local list by reference, so it is taken out again at the end of the
    // test, before the list is destroyed.
    setLogSinkForTesting([&lines](const QString& message, const QString& category) {
        lines.append(category + QStringLiteral(": ") + message);
    });
    for (const Case& c : cases) {
        server.route(manifestPath.toUtf8(), c.answer);
        lines.clear();
        // An empty list is the same as giving no keys: the signature is neither asked for nor
        // checked.
        const QList<QByteArray> keys = c.signedRelease ? QList<QByteArray>{key.publicKey()} : QList<QByteArray>{};
        (void)runFor(fetchReleaseInfo(session, server.url(manifestPath), keys));
        // Compares the whole list, so a surplus line fails as well as a missing or different one.
        // A case with an empty line expects no logging.
        EXPECT_EQ(lines, c.line.isEmpty() ? QStringList{} : QStringList{QStringLiteral("ReleaseFetch: ") + c.line})
            << c.answer.status;
    }
    setLogSinkForTesting({});
}

// A time-out takes a minute against a real server (below); the line it leaves, and that of a
// signature request that fails, from a session that fails at once.
TEST(ReleaseFetch, ATimeOutAndAFailedSignatureRequestAreLoggedByName) {
    class FailingSession final : public URLSessionDataTasking {
    public:
        QCoro::Task<Result<HttpResult>> data(HttpRequest request) override {
            // Comes before the flag is looked at, so a signature request times out in either
            // state.
            if (request.url.path().endsWith(QLatin1String(".sig"))) co_return failure(urlError(UrlErrorCode::timedOut));
            if (manifestFails) co_return failure(urlError(UrlErrorCode::timedOut));
            co_return HttpResult{manifest("1.0.0", "a.zip"), HttpResponse{200, {}}};
        }
        // Set for the first fetch, which ends at the manifest. Cleared for the second, which then
        // gets a good manifest and fails only at its signature.
        bool manifestFails = true;
    };
    const test::TestReleaseKey key;
    const auto session = std::make_shared<FailingSession>();
    const QUrl feed(QStringLiteral("https://releases.kelpa.invalid") + manifestPath);
    QStringList lines;
    setLogSinkForTesting([&lines](const QString& message, const QString&) { lines.append(message); });
    (void)runFor(fetchReleaseInfo(session, feed));
    session->manifestFails = false;
    (void)runFor(fetchReleaseInfo(session, feed, {key.publicKey()}));
    setLogSinkForTesting({});
    // One line per fetch, in order. The number is written out instead of taken from the enum, so a
    // change of the code's value would be noticed here, and the second line names the address of
    // the signature file.
    EXPECT_EQ(lines,
              (QStringList{QStringLiteral("Release manifest request failed: 'timed out' (URL error -1001) for '") +
                               feed.toString() + u'\'',
                           QStringLiteral("Release manifest signature request failed: 'timed out' (URL error "
                                          "-1001) for '") +
                               feed.toString() + QStringLiteral(".sig'")}));
}

// Takes the full minute: run with --gtest_also_run_disabled_tests.
TEST(ReleaseFetch, DISABLED_AServerThatNeverAnswersTimesOutAfterAMinute) {
    HttpsTestServer server;
    ScriptedResponse stall;
    stall.stall = true;
    server.route(manifestPath.toUtf8(), stall);
    const auto session = std::make_shared<HttpSession>(testTrust());
    // The 90 seconds leave room beyond the request's own limit of 60, so it is that limit which
    // ends the fetch and not the test's waiting.
    const auto result = runFor(fetchReleaseInfo(session, server.url(manifestPath)), 90s);
    EXPECT_EQ(transportCode(result), static_cast<qint64>(UrlErrorCode::timedOut));
}

// ---- Signed manifests: a build with release keys checks the signature beside the manifest.

namespace {

const QString signaturePath = QStringLiteral("/download/latest-mac.yml.sig");

// The check a fetch failed on, or none when it succeeded or failed otherwise.
std::optional<ReleaseSignatureError::Check> failedCheck(const std::optional<Result<ReleaseInfo>>& result) {
    // None also covers fetches that did not finish or failed in another way, so none alone does
    // not prove success; callers expecting success check ok() as well.
    if (!result || result->ok()) return std::nullopt;
    const ReleaseSignatureError* error = asReleaseSignatureError(result->error());
    return error ? std::optional(error->check()) : std::nullopt;
}

// The manifest and a signature file on the test server, fetched with the given keys.
struct SignedCase {
    // One row of the table below. The manifest served is separate from the one signed, so a case
    // can change the bytes after signing.
    const char* name;
    QByteArray servedManifest;
    std::optional<ScriptedResponse> signature;  // none: no signature file on the server
    QList<QByteArray> keys;
    std::optional<ReleaseSignatureError::Check> expected;  // none: the fetch succeeds
};

}  // namespace

TEST(ReleaseFetchSigned, AcceptsOnlyASignatureAKeyOfTheBuildMadeOverTheExactBytes) {
    // Three separate pairs: key is in every case's list, second joins it for rotation, and
    // stranger signs but is not in any list.
    const test::TestReleaseKey key;
    const test::TestReleaseKey second;
    const test::TestReleaseKey stranger;
    const QByteArray signedManifest = manifest("5.0.0", "kelpa-5.0.0.zip");
    const QByteArray good = key.signatureFile(signedManifest);
    // The signature without a line end. Its 64 bytes make 88 Base64 characters, the last two of
    // them "=", and the cases with 87 and 89 characters sit on either side of that.
    const QByteArray bare = key.sign(signedManifest).toBase64();
    // The version and digest of another archive, under the signature of the first.
    const QByteArray changed = manifest("5.0.1", "kelpa-5.0.1.zip");
    using Check = ReleaseSignatureError::Check;
    // Unverified means well formed but made by no listed key over these bytes; missing means an
    // error status, whatever the body; malformed means wrong in form. Several malformed cases keep
    // the length at 88 to test one thing only, such as 86 + 2 for the alphabet and 1 + 87 for the
    // space. For the stray bits, 85 characters carry 510 of the 512 bits, so the next one may use
    // only its top two; "/" sets all six, which a lenient decoder would let through.
    const std::vector<SignedCase> cases = {
        {"good signature", signedManifest, page(good), {key.publicKey()}, std::nullopt},
        {"no line end", signedManifest, page(bare), {key.publicKey()}, std::nullopt},
        {"CRLF line end", signedManifest, page(bare + "\r\n"), {key.publicKey()}, std::nullopt},
        {"rotated: signed with the second key",
         signedManifest,
         page(second.signatureFile(signedManifest)),
         {key.publicKey(), second.publicKey()},
         std::nullopt},
        {"changed after signing", changed, page(good), {key.publicKey()}, Check::unverified},
        {"one byte added after signing", signedManifest + "\n", page(good), {key.publicKey()}, Check::unverified},
        {"unknown key",
         signedManifest,
         page(stranger.signatureFile(signedManifest)),
         {key.publicKey()},
         Check::unverified},
        {"a second key that is not the signer",
         signedManifest,
         page(stranger.signatureFile(signedManifest)),
         {key.publicKey(), second.publicKey()},
         Check::unverified},
        {"missing (404)", signedManifest, std::nullopt, {key.publicKey()}, Check::missing},
        {"error status with a good body", signedManifest, page(good, 500), {key.publicKey()}, Check::missing},
        {"empty", signedManifest, page(""), {key.publicKey()}, Check::malformed},
        {"87 characters", signedManifest, page(bare.left(87)), {key.publicKey()}, Check::malformed},
        {"89 characters", signedManifest, page(bare + "A"), {key.publicKey()}, Check::malformed},
        {"two signatures", signedManifest, page(good + good), {key.publicKey()}, Check::malformed},
        {"63 bytes in Base64",
         signedManifest,
         page(key.sign(signedManifest).left(63).toBase64()),
         {key.publicKey()},
         Check::malformed},
        {"URL-safe alphabet", signedManifest, page(QByteArray(86, '-') + "=="), {key.publicKey()}, Check::malformed},
        {"stray bits in the last character",
         signedManifest,
         page(bare.left(85) + "/=="),
         {key.publicKey()},
         Check::malformed},
        {"leading space", signedManifest, page(" " + bare.left(87)), {key.publicKey()}, Check::malformed},
        {"HTML page",
         signedManifest,
         page("<html><body>Not here</body></html>\n"),
         {key.publicKey()},
         Check::malformed},
    };
    HttpsTestServer server;
    const auto session = std::make_shared<HttpSession>(testTrust());
    for (const SignedCase& c : cases) {
        server.route(manifestPath.toUtf8(), page(c.servedManifest));
        // A case without a signature gets an explicit 404 page, which also replaces the signature
        // left by the case before.
        server.route(signaturePath.toUtf8(), c.signature ? *c.signature : page("<h1>Not Found</h1>\n", 404));
        const auto result = runFor(fetchReleaseInfo(session, server.url(manifestPath), c.keys));
        // An unfinished fetch would also give none in failedCheck and so look like an expected
        // success; it has to be ruled out first.
        ASSERT_TRUE(result.has_value()) << c.name;
        EXPECT_EQ(failedCheck(result), c.expected) << c.name;
        // failedCheck is none for a transport or parse error too, so an accepted case must also
        // show a parsed release.
        if (!c.expected) {
            ASSERT_TRUE(result->ok()) << c.name << ": " << result->error()->localizedDescription().toStdString();
            EXPECT_EQ((*result)->version, QStringLiteral("5.0.0")) << c.name;
        }
    }
}

// The signature is asked for right after the manifest, as plainly and freshly as the manifest, and
// checked before the manifest is decoded or parsed: an unsigned body that would not even parse fails
// on its signature.
TEST(ReleaseFetchSigned, FetchesTheSignatureAfterTheManifestAndChecksItBeforeParsing) {
    const test::TestReleaseKey key;
    HttpsTestServer server;
    const auto session = std::make_shared<HttpSession>(testTrust());
    const QByteArray signedManifest = manifest("5.0.0", "kelpa-5.0.0.zip");
    server.route(manifestPath.toUtf8(), page(signedManifest));
    server.route(signaturePath.toUtf8(), page(key.signatureFile(signedManifest)));
    const auto result = runFor(fetchReleaseInfo(session, server.url(manifestPath), {key.publicKey()}));
    ASSERT_TRUE(result && result->ok());
    // Copied before the fetches below add their own requests to the server's record.
    const QList<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].path, manifestPath.toUtf8());
    EXPECT_EQ(requests[1].path, signaturePath.toUtf8());
    for (const RecordedRequest& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_TRUE(request.header("If-Modified-Since").isEmpty());
    }

    // Empty, without a path, and not UTF-8: parsed first, they would give a missing version, a
    // missing path and an unreachable server. The signature still served belongs to the good
    // manifest, so unverified for all three shows that the check came first.
    const std::vector<QByteArray> unparsable = {"", "version: 1.0\n", "version: 1.0\npath: Caf\xe9.zip\nsha512: x\n"};
    for (const QByteArray& body : unparsable) {
        server.route(manifestPath.toUtf8(), page(body));
        const auto rejected = runFor(fetchReleaseInfo(session, server.url(manifestPath), {key.publicKey()}));
        EXPECT_EQ(failedCheck(rejected), ReleaseSignatureError::Check::unverified) << body.toHex().constData();
    }
    // Signed, the same bodies meet the usual rules.
    server.route(manifestPath.toUtf8(), page(unparsable[1]));
    // Signed anew for the body now served; manifest and signature have to change together, or the
    // fetch would stop at the signature again.
    server.route(signaturePath.toUtf8(), page(key.signatureFile(unparsable[1])));
    EXPECT_EQ(missingField(runFor(fetchReleaseInfo(session, server.url(manifestPath), {key.publicKey()}))),
              QStringLiteral("path"));
    server.route(manifestPath.toUtf8(), page(unparsable[2]));
    server.route(signaturePath.toUtf8(), page(key.signatureFile(unparsable[2])));
    EXPECT_TRUE(isServerUnreachable(runFor(fetchReleaseInfo(session, server.url(manifestPath), {key.publicKey()}))));
}

// A server mid-publish pairs the new manifest with the old signature for a moment; the next call
// sees both new. Each call starts afresh.
// With keys, an error page in place of the manifest is an unreachable server, even one that would
// parse and carries a good signature: no signature is asked for and nothing is parsed.
TEST(ReleaseFetchSigned, AManifestWithAnErrorStatusIsNoRelease) {
    const test::TestReleaseKey key;
    HttpsTestServer server;
    const auto session = std::make_shared<HttpSession>(testTrust());
    const QByteArray signedManifest = manifest("5.0.0", "kelpa-5.0.0.zip");
    // The signature fits the manifest served below, so the status is the only reason left for the
    // fetch to fail.
    server.route(signaturePath.toUtf8(), page(key.signatureFile(signedManifest)));
    for (const int status : {404, 500, 503}) {
        server.route(manifestPath.toUtf8(), page(signedManifest, status));
        EXPECT_TRUE(isServerUnreachable(runFor(fetchReleaseInfo(session, server.url(manifestPath), {key.publicKey()}))))
            << status;
    }
    // Goes over all three fetches: each stopped at the manifest, and the signature that was there
    // was not requested.
    for (const RecordedRequest& request : server.requests()) EXPECT_EQ(request.path, manifestPath.toUtf8());
}

TEST(ReleaseFetchSigned, ASignatureCatchingUpIsAcceptedOnTheNextCall) {
    const test::TestReleaseKey key;
    HttpsTestServer server;
    const auto session = std::make_shared<HttpSession>(testTrust());
    const QByteArray oldManifest = manifest("5.0.0", "kelpa-5.0.0.zip");
    const QByteArray newManifest = manifest("5.1.0", "kelpa-5.1.0.zip");
    const QByteArray oldSignature = key.signatureFile(oldManifest);
    const QByteArray newSignature = key.signatureFile(newManifest);
    // The handler captures by copy, so the count lives behind a shared pointer that all copies of
    // it use. It is atomic so that counting holds on whichever thread the handler runs.
    auto signatureRequests = std::make_shared<std::atomic<int>>(0);
    // fetch_add returns the value before adding: the first signature request sees 0 and gets the
    // old signature, later ones see 1 or more and get the new. The manifest is the new one
    // throughout.
    server.setHandler([=](const RecordedRequest& request) {
        if (request.path == manifestPath.toUtf8()) return page(newManifest);
        if (request.path == signaturePath.toUtf8())
            return page(signatureRequests->fetch_add(1) == 0 ? oldSignature : newSignature);
        return page("", 404);
    });
    const QUrl feed = server.url(manifestPath);
    // Also shows that a call does not try again by itself: a second signature request within it
    // would have received the matching signature and succeeded.
    EXPECT_EQ(failedCheck(runFor(fetchReleaseInfo(session, feed, {key.publicKey()}))),
              ReleaseSignatureError::Check::unverified);
    const auto second = runFor(fetchReleaseInfo(session, feed, {key.publicKey()}));
    ASSERT_TRUE(second && second->ok());
    EXPECT_EQ((*second)->version, QStringLiteral("5.1.0"));
}

// The signature is asked for as the manifest is: fresh, within a minute, held to the same maximum.
TEST(ReleaseFetchSigned, TheSignatureRequestFollowsTheManifestsRules) {
    const test::TestReleaseKey key;
    const auto session = std::make_shared<RecordingSession>();
    const QUrl feed(QStringLiteral("https://releases.example/download/latest-mac.yml"));
    // The session answers both requests with an empty 200. The empty manifest does not end the
    // fetch, as it is not parsed before its signature is checked, so the second request does go
    // out.
    const auto result = runFor(fetchReleaseInfo(session, feed, {key.publicKey()}));
    EXPECT_EQ(failedCheck(result), ReleaseSignatureError::Check::malformed);  // an empty body
    ASSERT_EQ(session->requests.size(), 2);
    const HttpRequest& manifestRequest = session->requests[0];
    const HttpRequest& signatureRequest = session->requests[1];
    EXPECT_EQ(signatureRequest.url, QUrl(QStringLiteral("https://releases.example/download/latest-mac.yml.sig")));
    EXPECT_EQ(signatureRequest.method, "GET");
    EXPECT_TRUE(signatureRequest.headers.isEmpty());
    EXPECT_TRUE(signatureRequest.body.isEmpty());
    // Compared with the manifest request instead of fixed values, so changing the rules for only
    // one of the two fails here. The maximum is then pinned as a number as well.
    EXPECT_EQ(signatureRequest.cachePolicy, manifestRequest.cachePolicy);
    EXPECT_EQ(signatureRequest.timeout, manifestRequest.timeout);
    EXPECT_EQ(signatureRequest.maximumBodyBytes, manifestRequest.maximumBodyBytes);
    EXPECT_EQ(signatureRequest.maximumBodyBytes, 1024 * 1024);
    EXPECT_EQ(signatureRequest.longerBody, HttpRequest::LongerBody::fail);
}

// A hostile server cannot make the fetch hold an endless signature.
TEST(ReleaseFetchSigned, ASignatureLongerThanTheMaximumFailsTheAttempt) {
    const test::TestReleaseKey key;
    HttpsTestServer server;
    const auto session = std::make_shared<HttpSession>(testTrust());
    // A short, valid manifest, so the length error below can only come from the signature request.
    server.route(manifestPath.toUtf8(), page(manifest("5.0.0", "kelpa-5.0.0.zip")));
    for (const bool withLength : {true, false}) {
        SCOPED_TRACE(withLength);
        ScriptedResponse endless;
        endless.fillerBodyBytes = qint64(1) << 40;
        endless.sendContentLength = withLength;
        server.route(signaturePath.toUtf8(), endless);
        EXPECT_EQ(transportCode(runFor(fetchReleaseInfo(session, server.url(manifestPath), {key.publicKey()}))),
                  static_cast<qint64>(UrlErrorCode::dataLengthExceedsMaximum));
    }
}

TEST(ReleaseFetchSigned, WithoutKeysNoSignatureIsAskedForOrLookedAt) {
    HttpsTestServer server;
    const auto session = std::make_shared<HttpSession>(testTrust());
    server.route(manifestPath.toUtf8(), page(manifest("5.0.0", "kelpa-5.0.0.zip")));
    // A fetch that looked at this would fail as malformed; success therefore means it was ignored,
    // and the single request below means it was not even fetched.
    server.route(signaturePath.toUtf8(), page("not a signature"));
    const auto result = runFor(fetchReleaseInfo(session, server.url(manifestPath)));
    ASSERT_TRUE(result && result->ok());
    EXPECT_EQ((*result)->version, QStringLiteral("5.0.0"));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].path, manifestPath.toUtf8());
}

TEST(ReleaseFetchSigned, ASignatureThatCannotBeFetchedPassesTheTransportErrorOn) {
    const test::TestReleaseKey key;
    HttpsTestServer server;
    const auto session = std::make_shared<HttpSession>(testTrust());
    const QByteArray signedManifest = manifest("5.0.0", "kelpa-5.0.0.zip");
    server.route(manifestPath.toUtf8(), page(signedManifest));
    ScriptedResponse dropped = page(key.signatureFile(signedManifest));
    // Ten bytes are fewer than a signature has. The part received must not be judged as a
    // malformed signature: the broken connection is the error to report.
    dropped.closeAfterBodyBytes = 10;
    server.route(signaturePath.toUtf8(), dropped);
    const auto result = runFor(fetchReleaseInfo(session, server.url(manifestPath), {key.publicKey()}));
    EXPECT_EQ(transportCode(result), static_cast<qint64>(UrlErrorCode::networkConnectionLost));
}

TEST(ReleaseFetchSigned, EachFailedCheckIsLoggedByName) {
    const test::TestReleaseKey key;
    const test::TestReleaseKey stranger;
    HttpsTestServer server;
    const auto session = std::make_shared<HttpSession>(testTrust());
    const QByteArray signedManifest = manifest("5.0.0", "kelpa-5.0.0.zip");
    server.route(manifestPath.toUtf8(), page(signedManifest));
    QStringList lines;
    setLogSinkForTesting([&lines](const QString& message, const QString& category) {
        lines.append(category + QStringLiteral(": ") + message);
    });
    // One answer for each way a check can fail, beside the name the log line has to use for it.
    const std::vector<std::pair<ScriptedResponse, QString>> cases = {
        {page("", 404), QStringLiteral("missing")},
        {page("short\n"), QStringLiteral("malformed")},
        {page(stranger.signatureFile(signedManifest)), QStringLiteral("unverified")},
    };
    for (const auto& [signature, check] : cases) {
        server.route(signaturePath.toUtf8(), signature);
        lines.clear();
        (void)runFor(fetchReleaseInfo(session, server.url(manifestPath), {key.publicKey()}));
        // The line names the address of the signature, not of the manifest, and is the only one
        // the failure leaves.
        EXPECT_EQ(lines,
                  QStringList{QStringLiteral("ReleaseFetch: Release manifest signature check failed: '") + check +
                              QStringLiteral("' for '") + server.url(signaturePath).toString() + QStringLiteral("'")});
    }
    server.route(signaturePath.toUtf8(), page(key.signatureFile(signedManifest)));
    // Without this the line of the last failing case would still be in the list, and the check for
    // silence on success would fail.
    lines.clear();
    (void)runFor(fetchReleaseInfo(session, server.url(manifestPath), {key.publicKey()}));
    EXPECT_TRUE(lines.isEmpty());
    setLogSinkForTesting({});
}

TEST(ReleaseSignature, AKeyOfTheWrongLengthVerifiesNothing) {
    const test::TestReleaseKey key;
    const QByteArray signedManifest = manifest("5.0.0", "kelpa-5.0.0.zip");
    const QByteArray file = key.signatureFile(signedManifest);
    // The same manifest and signature pass with the full key, so the refusals below come from the
    // key's length alone.
    EXPECT_TRUE(verifyReleaseSignature(signedManifest, file, {key.publicKey()}).ok());
    // Keys of 31, 33 and 0 bytes. The one of 33 begins with the real 32-byte key, so code that
    // read just the first 32 bytes would accept it.
    for (const QByteArray& wrong : std::vector<QByteArray>{key.publicKey().left(31), key.publicKey() + '\0', {}}) {
        const Result<void> checked = verifyReleaseSignature(signedManifest, file, {wrong});
        ASSERT_FALSE(checked.ok());
        // Reported as unverified and not as malformed, which is about the form of the signature
        // file: a key of the wrong length counts as one that did not sign.
        EXPECT_EQ(asReleaseSignatureError(checked.error())->check(), ReleaseSignatureError::Check::unverified);
    }
}

// Under the identity as a key, the signature (R the identity, S = 0) would verify for any manifest.
TEST(ReleaseSignature, TheIdentityAsAKeyVerifiesNoSignature) {
    const QByteArray identity = QByteArray::fromBase64("AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    // One byte 01 and 63 zero bytes make the 64 of a signature: 32 for R and 32 for S. In Base64
    // with a line end it has the right form, so it is not turned away as malformed. Verification
    // asks whether S·B = R + k·A; with S = 0 and both R and A the identity, the two sides agree
    // for every k, and k is the only part that depends on the manifest.
    const QByteArray fixed = QByteArray::fromHex("01").append(QByteArray(63, '\0')).toBase64() + "\n";
    // Two unrelated manifests, since the equation would hold for either: the refusal must not hang
    // on the content.
    for (const QByteArray& anyManifest : {manifest("5.0.0", "kelpa-5.0.0.zip"), manifest("6.6.6", "evil.zip")}) {
        const Result<void> checked = verifyReleaseSignature(anyManifest, fixed, {identity});
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(asReleaseSignatureError(checked.error())->check(), ReleaseSignatureError::Check::unverified);
    }
}
