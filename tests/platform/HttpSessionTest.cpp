// The platform HTTP session against the HTTPS test server.
#include "platform/HttpSession.h"

#include "testing/CoroTest.h"
#include "testserver/HttpTestHelpers.h"
#include "testserver/HttpsTestServer.h"
#include "testing/PrivateNetwork.h"

#include <QTcpServer>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>

using namespace kelpa;
using namespace kelpa::test;
using namespace std::chrono_literals;

// The route is registered as /echo while the request goes to /echo?x=1, so the reply depends on
// the server matching without the query, and the recorded path must still carry it.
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

    // There are two layers to check: the optional that runFor returns and the Result inside it.
    // ASSERT leaves the test when either holds no value, which keeps the dereferences below valid.
    ASSERT_TRUE(result && result->ok()) << failureCode(result);
    EXPECT_EQ((*result)->response.statusCode, 201);
    EXPECT_EQ(responseHeader(**result, "X-Reply"), "yes");
    EXPECT_EQ((*result)->body, "created");
    const QList<RecordedRequest> seen = server.requests();
    // Guards seen[0], and also fails if the POST reached the server more than once.
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/echo?x=1");
    // Sent as X-Test and looked up in lower case, since HTTP header names do not depend on case.
    EXPECT_EQ(seen[0].header("x-test"), "abc");
    EXPECT_EQ(seen[0].body, "payload");
}

TEST(HttpSession, AnErrorStatusIsAResponse) {
    HttpsTestServer server;
    HttpSession session(testTrust());
    for (const int status : {400, 401, 403, 404, 405, 409, 410, 418, 500, 501, 502, 503, 504}) {
        ScriptedResponse page;
        page.status = status;
        // The body names its status, for example <html>404</html>, so a page left over from an
        // earlier pass of the loop would fail the body comparison even though all passes share one
        // path, server and session.
        page.body = "<html>" + QByteArray::number(status) + "</html>";
        server.route("/page", page);
        const auto result = runFor(session.data(get(server.url(QStringLiteral("/page")))));
        ASSERT_TRUE(result && result->ok()) << status << ": " << failureCode(result);
        EXPECT_EQ((*result)->response.statusCode, status);
        EXPECT_EQ((*result)->body, page.body);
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
    // The object now belongs to the worker, so invokeMethod queues the lambda to that thread's
    // event loop instead of running it here.
    onWorker.moveToThread(&worker);
    std::atomic<bool> done = false;
    QThread* resumedOn = nullptr;
    QByteArray body;
    QMetaObject::invokeMethod(&onWorker, [&] {
        // The coroutine lambda captures nothing: its closure is a temporary that is gone once the
        // call returns, while parameters live in the coroutine frame. The request is taken by
        // value for that reason; the references point at locals of the test, which waits for the
        // flag. The flag is set last, so that once the main thread sees it, the thread and body
        // are already written.
        [](HttpSession& s, HttpRequest r, QThread*& thread, QByteArray& out, std::atomic<bool>& finished) -> QCoro::Task<> {
            const Result<HttpResult> result = co_await s.data(std::move(r));
            thread = QThread::currentThread();
            if (result) out = result->body;
            finished = true;
        }(session, get(server.url(QStringLiteral("/hello"))), resumedOn, body, done);
    });
    // Spins rather than blocks, because the session's manager needs this thread's event loop to
    // carry the transfer.
    const bool finished = spinUntil([&] { return done.load(); }, 20s);
    // The worker is stopped before any ASSERT can return, as destroying a QThread that is still
    // running aborts the program.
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
        // Each run builds its own server or port and its own session as locals, so no connection
        // or route carries over from one case to the next.
        std::function<std::optional<Result<HttpResult>>()> run;
    };
    const std::vector<Case> cases = {
        {"connection refused", UrlErrorCode::cannotConnectToHost,
         [] {
             // Listening briefly obtains a free port from the system; closing it leaves nobody
             // there to accept. The port has to be read before close(), after which serverPort()
             // returns 0.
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
             // The cut comes after 1000 of 200000 bytes, so the response has already begun; the
             // partial body must be reported as a failure, not returned as a short success.
             dropped.closeAfterBodyBytes = 1000;
             server.route("/file", dropped);
             HttpSession session(testTrust());
             return runFor(session.data(get(server.url(QStringLiteral("/file")))));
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
             // Unlike the stall above, this server would answer, but only after 3 s, ten times the
             // 300 ms the request allows.
             late.delayBeforeHeaders = 3s;
             server.route("/late", late);
             HttpSession session(testTrust());
             return runFor(session.data(get(server.url(QStringLiteral("/late")), 300ms)));
         }},
    };
    for (const Case& c : cases) {
        const auto result = c.run();
        EXPECT_EQ(failureCode(result), static_cast<qint64>(c.expected)) << c.name;
        // Only a failed result has an error to read. The domain is checked as well because a code
        // identifies an error only within its domain.
        if (result && !result->ok()) {
            EXPECT_EQ(result->error()->domain(), QLatin1String(ErrorDomain::urlLoading)) << c.name;
        }
    }
}

TEST(HttpSession, UnknownHostFailsWithCannotFindHost) {
    if (!inPrivateNetwork()) GTEST_SKIP() << "needs a private network namespace (root) so no lookup leaves";
    HttpSession session(testTrust());
    // The .invalid top-level domain is reserved and never registered, so the name cannot come to
    // resolve.
    const auto result = runFor(session.data(get(QUrl(QStringLiteral("https://no-such-host.invalid/x")))));
    EXPECT_EQ(failureCode(result), static_cast<qint64>(UrlErrorCode::cannotFindHost));
}

TEST(HttpSession, CancellingFailsTheTransferWithCancelled) {
    struct Case {
        const char* name;
        // The session is passed as its optional so that a case can destroy it with reset(), not
        // just call it.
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
        // Without an answer the transfer stays pending, so it cannot complete normally before the
        // cancellation arrives.
        stall.stall = true;
        server.route("/stall", stall);
        std::optional<HttpSession> session(std::in_place, testTrust());
        HttpCancellation token;
        QObject context;
        // Set up before runFor, which does not return until the transfer is over. Waiting for the
        // request to reach the server makes this a cancellation in flight, as opposed to the one
        // before the start tested below.
        onceRequested(&context, server, [&] { c.cancel(session, token); });
        // In the last case the session is destroyed while its task is still being awaited, so the
        // task must finish with cancelled without needing the session any more.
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
