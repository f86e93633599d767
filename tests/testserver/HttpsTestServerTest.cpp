// The HTTPS test server's scripted behaviours, seen through the platform HTTP session.
#include "testserver/HttpsTestServer.h"

#include "http/HttpSession.h"

#include "testing/CoroTest.h"
#include "testserver/HttpTestHelpers.h"
#include "testserver/TestCertificates.h"

#include <QElapsedTimer>
#include <QSslSocket>

#include <gtest/gtest.h>

#include <functional>

using namespace kelpa;
using namespace kelpa::test;
using namespace std::chrono_literals;

// Each row sends one request to the same route. The expected slice is half-open while a byte range
// includes its last byte, so "bytes=10-19" gives first 10, end 20 and a body of 10 bytes.
TEST(HttpsTestServer, ServesByteRangesHonouringIfRange) {
    const QByteArray body = pattern(1000);
    const QByteArray etag = "\"v1\"";
    const QByteArray date = "Wed, 21 Oct 2015 07:28:00 GMT";
    struct Case {
        QByteArray range;
        QByteArray ifRange;
        int status;
        qsizetype first;
        qsizetype end;
        QByteArray contentRange;
    };
    // The suffix "bytes=-10" of 1000 bytes starts at 990. If-Range is tried with a matching and a
    // differing ETag and date: a match keeps the 206, a mismatch falls back to the full 200
    // without Content-Range. The last row starts past the end, so it expects 416, an empty body
    // and the bare total.
    const std::vector<Case> cases = {
        {"", "", 200, 0, 1000, ""},
        {"bytes=100-", "", 206, 100, 1000, "bytes 100-999/1000"},
        {"bytes=10-19", "", 206, 10, 20, "bytes 10-19/1000"},
        {"bytes=-10", "", 206, 990, 1000, "bytes 990-999/1000"},
        {"bytes=100-", etag, 206, 100, 1000, "bytes 100-999/1000"},
        {"bytes=100-", "\"v0\"", 200, 0, 1000, ""},
        {"bytes=100-", date, 206, 100, 1000, "bytes 100-999/1000"},
        {"bytes=100-", "Thu, 01 Jan 2015 00:00:00 GMT", 200, 0, 1000, ""},
        {"bytes=5000-", "", 416, 0, 0, "bytes */1000"},
    };
    HttpsTestServer server;
    ScriptedResponse file;
    file.body = body;
    file.acceptRanges = true;
    file.etag = etag;
    file.lastModified = date;
    server.route("/file", file);
    HttpSession session(testTrust());

    for (const Case& c : cases) {
        HttpRequest request = get(server.url(QStringLiteral("/file")));
        // An empty string in the row leaves the header out altogether instead of sending it with
        // an empty value.
        if (!c.range.isEmpty()) request.headers.emplaceBack("Range", c.range);
        if (!c.ifRange.isEmpty()) request.headers.emplaceBack("If-Range", c.ifRange);
        const auto result = runFor(session.data(request));
        // This has to hold for the 416 row too: an HTTP error status still counts as a completed
        // exchange.
        ASSERT_TRUE(result && result->ok()) << c.range.constData();
        const HttpResult& r = **result;
        EXPECT_EQ(r.response.statusCode, c.status) << c.range.constData() << " / " << c.ifRange.constData();
        EXPECT_EQ(r.body, body.mid(c.first, c.end - c.first)) << c.range.constData();
        EXPECT_EQ(responseHeader(r, "Content-Range"), c.contentRange) << c.range.constData();
        EXPECT_EQ(responseHeader(r, "Accept-Ranges"), "bytes");
        EXPECT_EQ(responseHeader(r, "ETag"), etag);
    }
}

// What a plain TLS client trusting the test CA reads for one request: the header block and the
// body bytes, until the announced length has arrived or the server closed the connection (at most
// 20 s).
struct RawExchange {
    QByteArray head;
    QByteArray body;
    bool closedByServer = false;

    // Returns -1 when the header is absent, so that "no length" differs from a length of 0. The
    // match is case-sensitive and includes the preceding line break, so it cannot hit the tail of
    // another header's name.
    qint64 announcedLength() const {
        const qsizetype at = head.indexOf("\r\nContent-Length: ");
        if (at < 0) return -1;
        // The searched text is 18 characters long: 2 for the line break and 16 for the name, colon
        // and space.
        const qsizetype start = at + 18;
        const qsizetype end = head.indexOf("\r\n", start);
        // If this is the last header, no line break follows it, because head is cut before the
        // blank line; -1 then takes everything to the end.
        return head.mid(start, end < 0 ? -1 : end - start).toLongLong();
    }
};

// Blocks the calling thread and drives the socket through its waitFor calls, so it needs no
// running event loop. A body that is cut short is kept, which lets a test look at an incomplete
// response.
RawExchange rawGet(const HttpsTestServer& server, const QByteArray& path) {
    RawExchange exchange;
    QSslSocket socket;
    QSslConfiguration configuration = socket.sslConfiguration();
    configuration.setCaCertificates({testCertificateAuthority().certificate});
    socket.setSslConfiguration(configuration);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port());
    // A failed or timed-out handshake gives an empty exchange with closedByServer false.
    if (!socket.waitForEncrypted(20000)) return exchange;
    socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray received;
    QElapsedTimer clock;
    clock.start();
    // Splits everything received so far afresh, so it can run after each read. Until the blank
    // line has arrived it returns false and leaves the exchange alone; the 4 skips the two line
    // breaks.
    auto split = [&] {
        const qsizetype end = received.indexOf("\r\n\r\n");
        if (end < 0) return false;
        exchange.head = received.left(end);
        exchange.body = received.mid(end + 4);
        return true;
    };
    while (socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 20000) {
        socket.waitForReadyRead(1000);
        received += socket.readAll();
        // A kept-alive connection gives no end signal, so the announced length ends the loop. With
        // no length, or fewer bytes than announced, reading goes on until the connection closes or
        // the time is up.
        if (split() && exchange.announcedLength() >= 0 && exchange.body.size() >= exchange.announcedLength()) break;
    }
    // Bytes that arrived together with the close can still be in the socket's buffer when the loop
    // ends, so they are collected and split once more.
    received += socket.readAll();
    exchange.closedByServer = socket.state() != QAbstractSocket::ConnectedState;
    split();
    return exchange;
}

// The scripted drop: the full length is announced, exactly the scripted bytes of the body follow,
// then the connection ends.
TEST(HttpsTestServer, DropsTheConnectionAfterTheScriptedBodyBytes) {
    HttpsTestServer server;
    ScriptedResponse dropped;
    dropped.body = pattern(200000);
    dropped.closeAfterBodyBytes = 70000;
    server.route("/dropped", dropped);

    // The 70000 bytes stay below the announced 200000, so rawGet keeps reading until the server
    // closes.
    const RawExchange exchange = rawGet(server, "/dropped");
    EXPECT_TRUE(exchange.head.startsWith("HTTP/1.1 200"));
    EXPECT_TRUE(exchange.head.contains("\r\nContent-Length: 200000")) << exchange.head.constData();
    EXPECT_TRUE(exchange.body == dropped.body.left(70000)) << exchange.body.size();
    EXPECT_TRUE(exchange.closedByServer);
}

// Unrouted paths get 404; a handler decides every response and sees the request as sent.
TEST(HttpsTestServer, AnswersUnroutedPathsWith404AndHandsRequestsToTheHandler) {
    HttpsTestServer server;
    const RawExchange missing = rawGet(server, "/nowhere");
    EXPECT_TRUE(missing.head.startsWith("HTTP/1.1 404")) << missing.head.constData();

    server.setHandler([](const RecordedRequest& request) {
        ScriptedResponse response;
        response.status = 201;
        // The lower-case name checks that header() finds the "Host" that rawGet sent, and the path
        // must still carry its query.
        response.body = request.path + ' ' + request.header("host");
        return response;
    });
    const RawExchange handled = rawGet(server, "/made?x=1");
    EXPECT_TRUE(handled.head.startsWith("HTTP/1.1 201")) << handled.head.constData();
    EXPECT_EQ(handled.body, QByteArray("/made?x=1 127.0.0.1"));
    const QList<RecordedRequest> requests = server.requests();
    // The unrouted request is recorded too, at index 0, which puts the handled one at index 1.
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[1].method, QByteArray("GET"));
    EXPECT_EQ(requests[1].path, QByteArray("/made?x=1"));
}

// A server with a certificate from a CA nobody trusts fails the client's handshake.
TEST(HttpsTestServer, AnUntrustedCertificateFailsTheHandshake) {
    HttpsTestServer::Options options;
    options.untrustedCertificate = true;
    HttpsTestServer server(options);
    HttpSession session(testTrust());
    const auto result = runFor(session.data(get(server.url(QStringLiteral("/")))));
    EXPECT_EQ(failureCode(result), static_cast<qint64>(UrlErrorCode::serverCertificateUntrusted));
    // The handshake fails before any HTTP is sent, so there is nothing to record.
    EXPECT_TRUE(server.requests().isEmpty());
}

// A known length shows the client where a body ends, so two requests in a row can share one
// connection. Without a length the close itself marks the end, and the client must take it as
// success.
TEST(HttpsTestServer, KeepsTheConnectionAliveAndServesCloseDelimitedBodies) {
    HttpsTestServer server;
    ScriptedResponse sized;
    sized.body = "sized";
    server.route("/sized", sized);
    ScriptedResponse unsized;
    unsized.body = pattern(300000);
    unsized.sendContentLength = false;
    server.route("/unsized", unsized);
    HttpSession session(testTrust());

    const auto first = runFor(session.data(get(server.url(QStringLiteral("/sized")))));
    const auto second = runFor(session.data(get(server.url(QStringLiteral("/sized")))));
    ASSERT_TRUE(first && first->ok() && second && second->ok());
    EXPECT_EQ(server.connectionCount(), 1);

    const auto closeDelimited = runFor(session.data(get(server.url(QStringLiteral("/unsized")))));
    ASSERT_TRUE(closeDelimited && closeDelimited->ok()) << failureCode(closeDelimited);
    EXPECT_EQ((*closeDelimited)->body, unsized.body);
    EXPECT_TRUE(responseHeader(**closeDelimited, "Content-Length").isEmpty());
}

TEST(HttpsTestServer, StreamsALargeBodyIntact) {
    HttpsTestServer server;
    ScriptedResponse large;
    large.body = pattern(8 * 1024 * 1024);
    server.route("/large", large);
    HttpSession session(testTrust());
    HttpRequest request = get(server.url(QStringLiteral("/large")));
    // The limit equals the body's size, so this also checks that a body exactly at the limit is
    // accepted.
    request.maximumBodyBytes = large.body.size();
    const auto result = runFor(session.data(request), 120s);
    ASSERT_TRUE(result && result->ok()) << failureCode(result);
    EXPECT_TRUE((*result)->body == large.body);
}

TEST(HttpsTestServer, PacesTheBody) {
    // At 50 kB/s a 1 MB body takes 20 s: when the request has arrived, the body is still going.
    HttpsTestServer server;
    ScriptedResponse paced;
    paced.body = pattern(1000000);
    paced.bytesPerSecond = 50000;
    server.route("/paced", paced);
    HttpSession session(testTrust());
    HttpCancellation token;
    QObject context;
    // Set up before runFor, which waits for the result. If the rate were ignored, the whole body
    // could arrive before the cancel and the request would succeed.
    onceRequested(&context, server, [&] { token.cancel(); });
    const auto result = runFor(session.data(get(server.url(QStringLiteral("/paced"))), token));
    EXPECT_EQ(failureCode(result), static_cast<qint64>(UrlErrorCode::cancelled));
}

// A response that stalls after some bytes holds the rest until the test releases it.
TEST(HttpsTestServer, StallsAfterBytesUntilReleased) {
    HttpsTestServer server;
    ScriptedResponse held;
    held.body = pattern(1000000);
    held.stallAfterBodyBytes = 300000;
    server.route("/held", held);
    HttpSession session(testTrust());
    QObject context;
    auto whenStalled = [&](std::function<void()> action) {
        whenTrue(
            &context, [&server] { return server.stalledCount() > 0; }, std::move(action));
    };

    // This has to be in place before the request starts: the response cannot finish while 700000
    // of its 1000000 bytes are held, so runFor would otherwise wait in vain.
    whenStalled([&] { server.releaseStalled(); });
    const auto released = runFor(session.data(get(server.url(QStringLiteral("/held")))));
    ASSERT_TRUE(released && released->ok()) << failureCode(released);
    EXPECT_TRUE((*released)->body == held.body);
    // The second half relies on this too: with a count left above 0, the next action could fire
    // before the second response has stalled.
    EXPECT_EQ(server.stalledCount(), 0);

    // A response that begins after the release stalls again; cancelled while held, it never ends.
    HttpCancellation token;
    whenStalled([&] { token.cancel(); });
    const auto cancelled = runFor(session.data(get(server.url(QStringLiteral("/held"))), token));
    EXPECT_EQ(failureCode(cancelled), static_cast<qint64>(UrlErrorCode::cancelled));
}
