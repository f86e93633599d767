#pragma once

// Small helpers shared by the tests that talk to the HTTPS test server through the platform HTTP session.
#include "http/TlsTrust.h"
#include "platform/URLSessionDataTasking.h"
#include "support/Result.h"

#include <QByteArray>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

class QObject;

namespace kelpa::test {

class HttpsTestServer;

// The TLS trust of the platform HTTP session with the test servers' CA as its extra authority.
TlsTrust testTrust();

// A GET request for the URL with the given timeout.
HttpRequest get(const QUrl& url, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The value of a header (case-insensitive name), or empty.
QByteArray headerValue(const HttpHeaders& headers, const QByteArray& name);
QByteArray responseHeader(const HttpResult& result, const QByteArray& name);

// Bytes that differ from position to position, so a misplaced range shows.
QByteArray pattern(qsizetype size);

// Calls the action on this thread once the condition holds (polled while the context lives).
void whenTrue(QObject* context, std::function<bool()> condition, std::function<void()> action);
// Calls the action on this thread once the server has received its first request.
void onceRequested(QObject* context, const HttpsTestServer& server, std::function<void()> action);

// 0 when the task did not finish, 1 when it succeeded, else the error's code.
qint64 failureCode(const std::optional<Result<HttpResult>>& result);

}  // namespace kelpa::test
