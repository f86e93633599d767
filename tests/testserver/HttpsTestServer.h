#pragma once

// An HTTPS server on loopback (or inside a test's network namespace) with scripted responses and a
// record of every request, for tests of everything that talks HTTP. It runs on its own thread.
#include "platform/URLSessionDataTasking.h"
#include "testserver/TestCertificates.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kelpa::test {

struct RecordedRequest {
    QByteArray method;
    QByteArray path;  // with the query, as sent
    HttpHeaders headers;
    QByteArray body;

    // The value of a header (case-insensitive name), or empty.
    QByteArray header(const QByteArray& name) const;
};

// A link that several responses share: together their bodies go no faster than this. Used on the
// server's thread only.
struct SharedLink {
    explicit SharedLink(qint64 rate) : bytesPerSecond(rate) {}
    qint64 bytesPerSecond;
    qint64 sent = 0;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

struct ScriptedResponse {
    int status = 200;
    HttpHeaders headers;  // sent as given, after the ones the server adds
    QByteArray body;

    bool sendContentLength = true;  // false: no length, connection closed at the end
    // Send this many filler bytes ('x') as the body instead of `body`, made as they go out, so a huge
    // or practically endless body costs the server no memory.
    std::optional<qint64> fillerBodyBytes;
    std::chrono::milliseconds delayBeforeHeaders{0};
    bool stall = false;                         // read the request, never answer
    std::optional<qint64> closeAfterBodyBytes;  // drop the connection after this many body bytes
    qint64 bytesPerSecond = 0;                  // pace the body (0: as fast as possible)
    std::shared_ptr<SharedLink> link;           // and pace it with the others on this link
    // A connection that has yet to speed up: after the first 16 KiB of the body nothing for this
    // long, then the rest, paced from there.
    std::chrono::milliseconds slowStart{0};
    // Send this many body bytes, then hold the rest until the test calls releaseStalled().
    std::optional<qint64> stallAfterBodyBytes;

    // Byte ranges: with acceptRanges, "Accept-Ranges: bytes" is sent and a Range request gets a 206
    // with Content-Range, unless an If-Range validator does not match (then the full 200).
    bool acceptRanges = false;
    QByteArray etag;          // sent as ETag when set
    QByteArray lastModified;  // sent as Last-Modified when set
};

// The CA that signs the test servers' certificates, generated once per test process.
struct TestCertificateAuthority {
    QByteArray caCertificatePem;  // for the code under test to trust
    QSslCertificate certificate;
};
const TestCertificateAuthority& testCertificateAuthority();

class HttpsTestServer {
public:
    struct Options {
        QHostAddress address = QHostAddress::LocalHost;
        quint16 port = 0;  // 0: any free port
        // A network namespace file (for example /run/netns/NAME) entered on the server thread before
        // it listens; empty: the process's own namespace.
        QString networkNamespace;
        // Further names and addresses the certificate is valid for ("localhost" and 127.0.0.1 always).
        QStringList extraSubjectAltNames;
        // Serve a certificate signed by a CA nobody trusts.
        bool untrustedCertificate = false;
        // Serve these (the certificate, then its chain) instead of a certificate made for the names.
        std::optional<ServerCredentials> credentials;
    };

    HttpsTestServer();
    explicit HttpsTestServer(Options options);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    quint16 port() const;
    // https://127.0.0.1:PORT + path (or the namespace address when one was given).
    QUrl url(const QString& path) const;

    // Fixed response for a path (without query). Unrouted paths get 404.
    void route(const QByteArray& path, ScriptedResponse response);
    // A handler that decides every response; called on the server thread.
    void setHandler(std::function<ScriptedResponse(const RecordedRequest&)> handler);

    // Every request received so far, in order. Thread-safe.
    QList<RecordedRequest> requests() const;
    // Connections accepted so far (a kept-alive connection counts once). Thread-safe.
    int connectionCount() const;

    // Responses that have sent their stallAfterBodyBytes and now hold the rest. Thread-safe.
    int stalledCount() const;
    // Lets every response stalled now, or about to stall, send the rest; a response that begins
    // after this call stalls again. Thread-safe.
    void releaseStalled();

private:
    class Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace kelpa::test
