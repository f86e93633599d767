// The platform HTTP session against the HTTPS test server.
#include "http/HttpSession.h"

#include "testing/CoroTest.h"
#include "testing/PrivateNetwork.h"
#include "testserver/ConnectProxy.h"
#include "testserver/HttpTestHelpers.h"
#include "testserver/HttpsTestServer.h"
#include "testserver/TestCertificates.h"

#include <QTcpServer>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>

using namespace kelpa;
using namespace kelpa::test;
using namespace std::chrono_literals;

TEST(HttpSession, SendsTheRequestAndReturnsTheWholeResponse) {
    HttpsTestServer server;
    ScriptedResponse created;
    created.status = 201;
    created.headers = {{"X-Reply", "yes"}};
    created.body = "created";
    server.route("/echo", created);
    HttpSession session(testTrust());

    HttpRequest request = get(server.url(QStringLiteral("/echo?x=1")));
    request.method = "POST";
    request.headers = {{"X-Test", "abc"}, {"Content-Type", "text/plain"}};
    request.body = "payload";
    const auto result = runFor(session.data(request));

    ASSERT_TRUE(result && result->ok()) << failureCode(result);
    EXPECT_EQ((*result)->response.statusCode, 201);
    EXPECT_EQ(responseHeader(**result, "X-Reply"), "yes");
    EXPECT_EQ((*result)->body, "created");
    const QList<RecordedRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/echo?x=1");
    EXPECT_EQ(seen[0].header("x-test"), "abc");
    EXPECT_EQ(seen[0].body, "payload");
}

// Whatever status line arrived is the response: also a 407 (Qt's proxy-authentication code), a
// redirect without a Location, and statuses outside the ones HTTP names.
TEST(HttpSession, AnErrorStatusIsAResponse) {
    HttpsTestServer server;
    HttpSession session(testTrust());
    for (const int status :
         {400, 401, 403, 404, 405, 407, 409, 410, 418, 500, 501, 502, 503, 504, 302, 303, 199, 299, 399, 600, 999}) {
        ScriptedResponse page;
        page.status = status;
        page.body = "<html>" + QByteArray::number(status) + "</html>";
        server.route("/page", page);
        const auto result = runFor(session.data(get(server.url(QStringLiteral("/page")))));
        ASSERT_TRUE(result && result->ok()) << status << ": " << failureCode(result);
        EXPECT_EQ((*result)->response.statusCode, status);
        // Qt drops the body of a redirect it meant to follow, and a 1xx answer has none.
        const bool bodyKept = status >= 200 && status != 302 && status != 303;
        if (bodyKept) {
            EXPECT_EQ((*result)->body, page.body) << status;
        }
    }
}

TEST(HttpSession, ResumesOnTheCallingThread) {
    HttpsTestServer server;
    ScriptedResponse ok;
    ok.body = "hello";
    server.route("/hello", ok);
    HttpSession session(testTrust());  // its manager lives on the main thread

    QThread worker;
    worker.start();
    QObject onWorker;
    onWorker.moveToThread(&worker);
    std::atomic<bool> done = false;
    QThread* resumedOn = nullptr;
    QByteArray body;
    QMetaObject::invokeMethod(&onWorker, [&] {
        [](HttpSession& s, HttpRequest r, QThread*& thread, QByteArray& out,
           std::atomic<bool>& finished) -> QCoro::Task<> {
            const Result<HttpResult> result = co_await s.data(std::move(r));
            thread = QThread::currentThread();
            if (result) out = result->body;
            finished = true;
        }(session, get(server.url(QStringLiteral("/hello"))), resumedOn, body, done);
    });
    const bool finished = spinUntil([&] { return done.load(); }, 20s);
    worker.quit();
    worker.wait(10000);

    ASSERT_TRUE(finished);
    EXPECT_EQ(resumedOn, &worker);
    EXPECT_EQ(body, "hello");
}

TEST(HttpSession, TransportFailuresCarryTheirUrlLoadingCode) {
    struct Case {
        const char* name;
        UrlErrorCode expected;
        std::function<std::optional<Result<HttpResult>>()> run;
    };
    const std::vector<Case> cases = {
        {"connection refused", UrlErrorCode::cannotConnectToHost,
         [] {
             QTcpServer closed;
             EXPECT_TRUE(closed.listen(QHostAddress::LocalHost));
             QUrl url(QStringLiteral("https://localhost/"));
             url.setPort(closed.serverPort());
             closed.close();
             HttpSession session(testTrust());
             return runFor(session.data(get(url)));
         }},
        {"reset mid-body", UrlErrorCode::networkConnectionLost,
         [] {
             HttpsTestServer server;
             ScriptedResponse dropped;
             dropped.body = pattern(200000);
             dropped.closeAfterBodyBytes = 1000;
             server.route("/file", dropped);
             HttpSession session(testTrust());
             return runFor(session.data(get(server.url(QStringLiteral("/file")))));
         }},
        // Qt decodes the body and reports the broken one as a content error with the 200 kept: the
        // transfer failed all the same.
        {"a body that fails to decode", UrlErrorCode::cannotDecodeContentData,
         [] {
             HttpsTestServer server;
             ScriptedResponse broken;
             broken.headers = {{"Content-Encoding", "gzip"}};
             broken.body = QByteArray("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + pattern(2000);
             server.route("/cut", broken);
             HttpSession session(testTrust());
             return runFor(session.data(get(server.url(QStringLiteral("/cut")))));
         }},
        {"untrusted certificate", UrlErrorCode::serverCertificateUntrusted,
         [] {
             HttpsTestServer::Options options;
             options.untrustedCertificate = true;
             HttpsTestServer server(options);
             server.route("/", ScriptedResponse{});
             HttpSession session(testTrust());
             return runFor(session.data(get(server.url(QStringLiteral("/")))));
         }},
        {"no answer within the time-out", UrlErrorCode::timedOut,
         [] {
             HttpsTestServer server;
             ScriptedResponse stall;
             stall.stall = true;
             server.route("/stall", stall);
             HttpSession session(testTrust());
             return runFor(session.data(get(server.url(QStringLiteral("/stall")), 300ms)));
         }},
        {"headers later than the time-out", UrlErrorCode::timedOut,
         [] {
             HttpsTestServer server;
             ScriptedResponse late;
             late.delayBeforeHeaders = 3s;
             server.route("/late", late);
             HttpSession session(testTrust());
             return runFor(session.data(get(server.url(QStringLiteral("/late")), 300ms)));
         }},
    };
    for (const Case& c : cases) {
        const auto result = c.run();
        EXPECT_EQ(failureCode(result), static_cast<qint64>(c.expected)) << c.name;
        if (result && !result->ok()) {
            EXPECT_EQ(result->error()->domain(), QLatin1String(ErrorDomain::urlLoading)) << c.name;
        }
    }
}

namespace {

template <typename... Names>
QStringList names(const Names&... each) {
    return {QString::fromLatin1(each)...};
}

}  // namespace

// The test CA is in no system store: the session trusts it as its extra authority, for the chains it
// vouches for and the hosts they name, and fails every other chain as untrusted before any request.
TEST(HttpSession, TrustsTheExtraAuthorityOnlyForTheChainsAndHostsItVouchesFor) {
    using Issuer = CertificateOrder::Issuer;
    enum class Sent { asIssued, withTheRoot, leafOnly };
    struct Case {
        const char* name;
        CertificateOrder certificate;
        Sent sent;
        const char* host;  // the URL's
        bool trusted;
    };
    const std::vector<Case> cases = {
        {"for the address asked", {.subjectAltNames = names("127.0.0.1")}, Sent::asIssued, "127.0.0.1", true},
        {"for the name asked", {.subjectAltNames = names("localhost")}, Sent::asIssued, "localhost", true},
        {"with the root sent along", {.subjectAltNames = names("127.0.0.1")}, Sent::withTheRoot, "127.0.0.1", true},
        {"through an intermediate the server sends",
         {.subjectAltNames = names("127.0.0.1"), .issuer = Issuer::intermediateCa},
         Sent::asIssued,
         "127.0.0.1",
         true},
        // Qt takes the test certificates' common name, "localhost", for a name; a certificate that
        // lists names of its own is held to them.
        {"for another name", {.subjectAltNames = names("other.kelpa.test")}, Sent::asIssued, "localhost", false},
        {"for another address",
         {.subjectAltNames = names("127.0.0.2", "localhost")},
         Sent::asIssued,
         "127.0.0.1",
         false},
        {"expired", {.subjectAltNames = names("127.0.0.1"), .expired = true}, Sent::asIssued, "127.0.0.1", false},
        {"expired, with the root sent along",
         {.subjectAltNames = names("127.0.0.1"), .expired = true},
         Sent::withTheRoot,
         "127.0.0.1",
         false},
        {"from a CA neither the system nor the extras hold",
         {.subjectAltNames = names("127.0.0.1"), .issuer = Issuer::untrustedCa},
         Sent::asIssued,
         "127.0.0.1",
         false},
        {"through an intermediate the server does not send",
         {.subjectAltNames = names("127.0.0.1"), .issuer = Issuer::intermediateCa},
         Sent::leafOnly,
         "127.0.0.1",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsTestServer::Options options;
        options.credentials = issueServerCertificate(c.certificate);
        if (c.sent == Sent::withTheRoot) options.credentials->chain.append(testCertificateAuthority().certificate);
        if (c.sent == Sent::leafOnly) options.credentials->chain.clear();
        HttpsTestServer server(options);
        ScriptedResponse ok;
        ok.body = "trusted";
        server.route("/", ok);
        QUrl url = server.url(QStringLiteral("/"));
        url.setHost(QString::fromLatin1(c.host));
        HttpSession session(testTrust());

        const auto result = runFor(session.data(get(url)));

        if (c.trusted) {
            ASSERT_TRUE(result && result->ok()) << failureCode(result);
            EXPECT_EQ((*result)->body, "trusted");
        } else {
            EXPECT_EQ(failureCode(result), static_cast<qint64>(UrlErrorCode::serverCertificateUntrusted));
            EXPECT_TRUE(server.requests().isEmpty());
        }
    }
}

// A redirect to another host is a new connection, whose chain must name the host it went on to.
TEST(HttpSession, AfterARedirectTheChainIsCheckedForTheHostRedirectedTo) {
    HttpsTestServer::Options byNameOnly;
    byNameOnly.credentials = issueServerCertificate(CertificateOrder{.subjectAltNames = names("localhost")});
    HttpsTestServer target(byNameOnly);
    ScriptedResponse ok;
    ok.body = "moved here";
    target.route("/file", ok);
    QUrl moved = target.url(QStringLiteral("/file"));
    moved.setHost(QStringLiteral("localhost"));
    HttpsTestServer origin;  // for 127.0.0.1
    ScriptedResponse redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", moved.toEncoded()}};
    origin.route("/", redirect);
    HttpSession session(testTrust());

    const auto result = runFor(session.data(get(origin.url(QStringLiteral("/")))));

    ASSERT_TRUE(result && result->ok()) << failureCode(result);
    EXPECT_EQ((*result)->body, "moved here");
}

TEST(HttpSession, UnknownHostFailsWithCannotFindHost) {
    if (!inPrivateNetwork()) GTEST_SKIP() << "needs a private network namespace (root) so no lookup leaves";
    HttpSession session(testTrust());
    const auto result = runFor(session.data(get(QUrl(QStringLiteral("https://no-such-host.invalid/x")))));
    EXPECT_EQ(failureCode(result), static_cast<qint64>(UrlErrorCode::cannotFindHost));
}

TEST(HttpSession, CancellingFailsTheTransferWithCancelled) {
    struct Case {
        const char* name;
        std::function<void(std::optional<HttpSession>& session, HttpCancellation& token)> cancel;
    };
    const std::vector<Case> cases = {
        {"its cancellation", [](std::optional<HttpSession>&, HttpCancellation& token) { token.cancel(); }},
        {"cancelAll", [](std::optional<HttpSession>& session, HttpCancellation&) { session->cancelAll(); }},
        {"destroying the session", [](std::optional<HttpSession>& session, HttpCancellation&) { session.reset(); }},
    };
    for (const Case& c : cases) {
        HttpsTestServer server;
        ScriptedResponse stall;
        stall.stall = true;
        server.route("/stall", stall);
        std::optional<HttpSession> session(std::in_place, testTrust());
        HttpCancellation token;
        QObject context;
        onceRequested(&context, server, [&] { c.cancel(session, token); });
        const auto result = runFor(session->data(get(server.url(QStringLiteral("/stall"))), token));
        EXPECT_EQ(failureCode(result), static_cast<qint64>(UrlErrorCode::cancelled)) << c.name;
    }

    // A cancelled token fails later transfers at once, without a request.
    HttpsTestServer server;
    HttpSession session(testTrust());
    HttpCancellation token;
    token.cancel();
    const auto result = runFor(session.data(get(server.url(QStringLiteral("/"))), token));
    EXPECT_EQ(failureCode(result), static_cast<qint64>(UrlErrorCode::cancelled));
    EXPECT_TRUE(server.requests().isEmpty());
}

// However Qt ends a transfer (a body over the maximum, the transfer time-out, a cancellation, all of
// which abort the reply from inside a Qt call), the caller resumes once that call has returned: its
// continuation may let go of the last reference to the session, which deletes the manager and its
// replies. Resumed inside the call, Qt would go on writing to the freed reply (valgrind shows it;
// the memory is Qt's, so the sanitizers do not).
TEST(HttpSession, TheCallerMayLetTheSessionGoWhicheverWayATransferEnds) {
    struct Case {
        const char* name;
        ScriptedResponse response;
        std::function<void(HttpRequest&)> shape;
        std::function<void(HttpSession&, HttpCancellation&)> onRequest;
        UrlErrorCode expected;  // badServerResponse: a response
    };
    ScriptedResponse endless;
    endless.fillerBodyBytes = qint64(1) << 40;
    endless.sendContentLength = false;
    ScriptedResponse stall;
    stall.stall = true;
    const auto nothing = [](HttpSession&, HttpCancellation&) {};
    const std::vector<Case> cases = {
        {"a body over the maximum", endless, [](HttpRequest& r) { r.maximumBodyBytes = 4096; }, nothing,
         UrlErrorCode::dataLengthExceedsMaximum},
        {"a body cut at the maximum", endless,
         [](HttpRequest& r) {
             r.maximumBodyBytes = 4096;
             r.longerBody = HttpRequest::LongerBody::truncate;
         },
         nothing, UrlErrorCode::badServerResponse},
        {"the transfer time-out", stall, [](HttpRequest& r) { r.timeout = 300ms; }, nothing, UrlErrorCode::timedOut},
        {"its cancellation", stall, [](HttpRequest&) {}, [](HttpSession&, HttpCancellation& token) { token.cancel(); },
         UrlErrorCode::cancelled},
        {"cancelAll", stall, [](HttpRequest&) {}, [](HttpSession& session, HttpCancellation&) { session.cancelAll(); },
         UrlErrorCode::cancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsTestServer server;
        server.route("/end", c.response);
        auto session = std::make_shared<HttpSession>(testTrust());
        const std::weak_ptr<HttpSession> watched = session;
        HttpCancellation token;
        QObject context;
        onceRequested(&context, server, [&] {
            if (const auto alive = watched.lock()) c.onRequest(*alive, token);
        });
        HttpRequest request = get(server.url(QStringLiteral("/end")));
        c.shape(request);
        bool goneInTheContinuation = false;
        const auto result =
            runFor([](std::shared_ptr<HttpSession> held, HttpRequest r, HttpCancellation t,
                      const std::weak_ptr<HttpSession>& w, bool& gone) -> QCoro::Task<Result<HttpResult>> {
                Result<HttpResult> answer = co_await held->data(std::move(r), std::move(t));
                held.reset();  // the last reference
                gone = w.expired();
                co_return answer;
            }(std::move(session), std::move(request), token, watched, goneInTheContinuation));
        EXPECT_TRUE(goneInTheContinuation);
        if (c.expected == UrlErrorCode::badServerResponse) {
            ASSERT_TRUE(result && result->ok()) << failureCode(result);
            EXPECT_EQ((*result)->body.size(), 4096);
        } else {
            EXPECT_EQ(failureCode(result), static_cast<qint64>(c.expected));
        }
        // Whatever Qt still had queued for the replies runs now, with the session gone.
        QCoreApplication::processEvents();
    }
}

// A body is held only up to the request's maximum. Longer ones fail with dataLengthExceedsMaximum
// as soon as the announced length or the bytes received pass it, so a practically endless body
// ends the request quickly; with truncation the response keeps the first maximum bytes.
TEST(HttpSession, BodiesAreHeldOnlyUpToTheRequestsMaximum) {
    constexpr qint64 maximum = 1024 * 1024;      // the default, by number: 1 MiB
    constexpr qint64 endless = qint64(1) << 40;  // a TiB: never sent whole within the test's limit
    struct Case {
        const char* name;
        qint64 bodyBytes;
        bool sendLength;
        HttpRequest::LongerBody longerBody;
        qint64 expectedBytes;  // -1: the request fails
    };
    const std::vector<Case> cases = {
        {"exactly the maximum", maximum, true, HttpRequest::LongerBody::fail, maximum},
        {"exactly the maximum, no length", maximum, false, HttpRequest::LongerBody::fail, maximum},
        {"one byte more", maximum + 1, true, HttpRequest::LongerBody::fail, -1},
        {"one byte more, no length", maximum + 1, false, HttpRequest::LongerBody::fail, -1},
        {"endless with a length", endless, true, HttpRequest::LongerBody::fail, -1},
        {"endless without a length", endless, false, HttpRequest::LongerBody::fail, -1},
        {"endless, truncated", endless, false, HttpRequest::LongerBody::truncate, maximum},
        {"endless with a length, truncated", endless, true, HttpRequest::LongerBody::truncate, maximum},
        {"short, truncated", 5, true, HttpRequest::LongerBody::truncate, 5},
    };
    HttpsTestServer server;
    HttpSession session(testTrust());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedResponse big;
        big.status = 500;
        big.fillerBodyBytes = c.bodyBytes;
        big.sendContentLength = c.sendLength;
        server.route("/big", big);
        HttpRequest request = get(server.url(QStringLiteral("/big")));
        request.longerBody = c.longerBody;

        const auto result = runFor(session.data(request));

        ASSERT_TRUE(result.has_value());
        if (c.expectedBytes < 0) {
            ASSERT_FALSE(result->ok());
            EXPECT_TRUE(isUrlError(result->error(), UrlErrorCode::dataLengthExceedsMaximum)) << failureCode(result);
        } else {
            ASSERT_TRUE(result->ok()) << failureCode(result);
            EXPECT_EQ((*result)->response.statusCode, 500);
            EXPECT_EQ((*result)->body, QByteArray(c.expectedBytes, 'x'));
        }
    }
}

// The maximum is the request's own: a small one holds against a short body too.
TEST(HttpSession, TheMaximumIsPerRequest) {
    HttpsTestServer server;
    ScriptedResponse page;
    page.body = "0123456789";
    server.route("/page", page);
    HttpSession session(testTrust());
    HttpRequest request = get(server.url(QStringLiteral("/page")));

    request.maximumBodyBytes = 9;
    const auto refused = runFor(session.data(request));
    request.maximumBodyBytes = 10;
    const auto accepted = runFor(session.data(request));

    EXPECT_EQ(failureCode(refused), static_cast<qint64>(UrlErrorCode::dataLengthExceedsMaximum));
    ASSERT_TRUE(accepted && accepted->ok()) << failureCode(accepted);
    EXPECT_EQ((*accepted)->body, page.body);
}

// The session takes its proxy from the environment by the rule every session follows: the request
// goes through a tunnelling proxy on loopback, which records it, unless no_proxy names the host.
TEST(HttpSession, TheProxyComesFromTheEnvironment) {
    HttpsTestServer server;
    ScriptedResponse ok;
    ok.body = "through";
    server.route("/p", ok);
    ConnectProxy proxy;
    const QByteArray target = "127.0.0.1:" + QByteArray::number(server.port());
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, QByteArray>> environment;
        bool throughProxy;
    };
    const std::vector<Case> cases = {
        {"https_proxy", {{"https_proxy", proxy.url()}}, true},
        {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy.url()}}, true},
        {"http_proxy for https too", {{"http_proxy", proxy.url()}}, true},
        {"HTTP_PROXY", {{"HTTP_PROXY", proxy.url()}}, true},
        {"no_proxy names the host", {{"https_proxy", proxy.url()}, {"no_proxy", "127.0.0.1"}}, false},
        {"NO_PROXY names its network", {{"https_proxy", proxy.url()}, {"NO_PROXY", "127.0.0.0/8"}}, false},
        {"all_proxy is not honoured", {{"all_proxy", proxy.url()}, {"ALL_PROXY", proxy.url()}}, false},
        {"nothing set", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProxyVariables variables(c.environment);
        HttpSession session(testTrust());
        const qsizetype before = proxy.targets().size();

        const auto result = runFor(session.data(get(server.url(QStringLiteral("/p")))));

        ASSERT_TRUE(result && result->ok()) << failureCode(result);
        EXPECT_EQ((*result)->body, "through");
        const QList<QByteArray> targets = proxy.targets().mid(before);
        EXPECT_EQ(targets, c.throughProxy ? QList<QByteArray>{target} : QList<QByteArray>{});
    }
}

// The session made with the built-in trust, the one the program uses, takes the same proxy: the
// tunnel's refusal comes back before any TLS, whatever that trust holds.
TEST(HttpSession, TheSessionWithTheBuiltInTrustTakesTheProxyFromTheEnvironmentToo) {
    HttpsTestServer server;
    ConnectProxy proxy(ConnectProxy::Options{true, "who are you"});
    const ProxyVariables variables({{"https_proxy", proxy.url()}});
    HttpSession session;

    const auto result = runFor(session.data(get(server.url(QStringLiteral("/p")))));

    ASSERT_TRUE(result && result->ok()) << failureCode(result);
    EXPECT_EQ((*result)->response.statusCode, 407);
    EXPECT_EQ(proxy.targets().size(), 1);
}

// A proxy's refusal of the tunnel is its answer: a 407 response, not a failure to connect.
TEST(HttpSession, AProxysDemandForCredentialsIsA407Response) {
    HttpsTestServer server;
    ConnectProxy proxy(ConnectProxy::Options{true, "who are you"});
    const ProxyVariables variables({{"https_proxy", proxy.url()}});
    HttpSession session(testTrust());

    const auto result = runFor(session.data(get(server.url(QStringLiteral("/p")))));

    ASSERT_TRUE(result && result->ok()) << failureCode(result);
    EXPECT_EQ((*result)->response.statusCode, 407);
    EXPECT_EQ(proxy.targets().size(), 1);
    EXPECT_TRUE(server.requests().isEmpty());
}
