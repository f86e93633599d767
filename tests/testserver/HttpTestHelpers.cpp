/*
 * Gives the HTTPS tests their trust setup, requests, header lookup, test bytes and result codes.
 * The waiting helpers poll with a timer owned by the context, so they need a running event loop on
 * its thread.
 */
#include "testserver/HttpTestHelpers.h"

#include "testserver/HttpsTestServer.h"

#include "http/TlsTrust.h"

#include <QTimer>

namespace kelpa::test {

TlsTrust testTrust() {
    return tlsTrustConfiguration(testCertificateAuthority().caCertificatePem);
}

HttpRequest get(const QUrl& url, std::chrono::milliseconds timeout) {
    HttpRequest request;
    request.url = url;
    request.timeout = timeout;
    return request;
}

QByteArray headerValue(const HttpHeaders& headers, const QByteArray& name) {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return {};
}

QByteArray responseHeader(const HttpResult& result, const QByteArray& name) {
    return headerValue(result.response.headers, name);
}

// The i / 251 term breaks the period of 256 that i * 7 alone would have: byte 0 is 0, but byte 256
// is (1792 + 1) & 0xff = 1.
QByteArray pattern(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

void whenTrue(QObject* context, std::function<bool()> condition, std::function<void()> action) {
    auto* poll = new QTimer(context);
    QObject::connect(poll, &QTimer::timeout, context,
                     [poll, condition = std::move(condition), action = std::move(action)] {
                         if (!condition()) return;
                         // Stopped before the action runs, so an action that spins an event loop
                         // is not called twice. Deletion is deferred because this is the timer's
                         // own signal.
                         poll->stop();
                         poll->deleteLater();
                         action();
                     });
    poll->start(5);
}

// The server is captured by reference and must outlive the polling.
void onceRequested(QObject* context, const HttpsTestServer& server, std::function<void()> action) {
    whenTrue(
        context, [&server] { return !server.requests().isEmpty(); }, std::move(action));
}

qint64 failureCode(const std::optional<Result<HttpResult>>& result) {
    if (!result) return 0;
    if (result->ok()) return 1;
    return result->error()->code();
}

}  // namespace kelpa::test
