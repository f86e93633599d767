#include "AnalyticsDelivery.h"

#include "AnalyticsError.h"

#include "support/Log.h"

#include <QLocale>
#include <QStringDecoder>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kelpa {
namespace {

const QString category = QStringLiteral("App");

QString quoted(const QString& eventName) {
    return QLatin1Char('\'') + eventName + QLatin1Char('\'');
}

// The body as UTF-8 text, or "No response body" when its bytes are not UTF-8 (a cut-off sequence at
// the end included).
QString bodyText(const QByteArray& body) {
    // Stateless: a sequence cut off at the end is an error. A byte-order mark is kept as a character.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // Decoding runs when the result is converted to QString, so it must be stored as one before
    // hasError() is asked. An empty body decodes without error and gives an empty text.
    QString text = decoder.decode(body);
    return decoder.hasError() ? QStringLiteral("No response body") : text;
}

// Rounds to the nearest millisecond instead of truncating: 2.5 gives 2500 and 0.0004 gives 0.
std::chrono::milliseconds toMilliseconds(double seconds) {
    return std::chrono::milliseconds(std::llround(seconds * 1000.0));
}

}  // namespace

QCoro::Task<Result<void>> postEvent(std::shared_ptr<const DeliverySettings> settings, QString requestID,
                                    QString signature, QByteArray body) {
    HttpRequest request;
    request.url = settings->collectionURL;
    request.method = "POST";
    request.cachePolicy = HttpRequest::CachePolicy::useProtocolCachePolicy;
    request.timeout = toMilliseconds(settings->timeout);
    request.headers = {
        {"RequestID", requestID.toUtf8()},
        {"Signature", signature.toUtf8()},
        {"Content-Type", "application/json"},
    };
    request.body = std::move(body);
    // An event goes to the collector only: a redirect is its answer like any other status.
    request.followsRedirects = false;
    // The answer's body is only ever shown in a log line: a longer one is cut, never held whole.
    request.longerBody = HttpRequest::LongerBody::truncate;

    const Result<HttpResult> result = co_await settings->session->data(std::move(request));
    if (!result.ok()) co_return failure(result.error());
    const int status = result->response.statusCode;
    // Any status line that arrived is an answer, whatever its number.
    if (status <= 0) co_return failure(AnalyticsError::invalidResponse());
    if (status >= 200 && status <= 299) co_return Result<void>();
    co_return failure(AnalyticsError::httpError(status, bodyText(result->body)));
}

bool isRetryable(const ErrorPtr& error) {
    if (error->domain() == QLatin1String(ErrorDomain::urlLoading)) {
        switch (static_cast<UrlErrorCode>(error->code())) {
        case UrlErrorCode::timedOut:
        case UrlErrorCode::cannotFindHost:
        case UrlErrorCode::cannotConnectToHost:
        case UrlErrorCode::networkConnectionLost:
        case UrlErrorCode::dnsLookupFailed:
        case UrlErrorCode::notConnectedToInternet: return true;
        default: return false;
        }
    }
    if (const AnalyticsError* analytics = AnalyticsError::from(error)) {
        if (analytics->kind() != AnalyticsError::Kind::httpError) return false;
        const int status = analytics->statusCode();
        // Other statuses, 429 and 503 among them, end the event at once.
        return status == 500 || status == 502 || status == 504;
    }
    return false;
}

QCoro::Task<> deliver(std::shared_ptr<const DeliverySettings> settings, QString eventName, QString requestID,
                      QString signature, QByteArray body, int attempt) {
    // n counts requests from zero, so for an event started at attempt 0 it is also the number of
    // retries made: success at n = 2 logs 2 retries, a failure there logs attempt 3/4.
    for (int n = attempt;; ++n) {
        // The arguments are copied, not moved, because the next round sends the same request ID,
        // signature and body again.
        const Result<void> posted = co_await postEvent(settings, requestID, signature, body);
        if (posted.ok()) {
            if (n > 0) {
                log(QStringLiteral("Analytics event ") + quoted(eventName) +
                        QStringLiteral(" sent successfully after ") + QString::number(n) + QStringLiteral(" retries"),
                    category);
            }
            co_return;
        }
        const ErrorPtr& error = posted.error();
        log(QStringLiteral("Failed to send analytics event ") + quoted(eventName) + QStringLiteral(" (attempt ") +
                QString::number(n + 1) + QLatin1Char('/') + QString::number(settings->maxAttempts) +
                QStringLiteral("): ") + error->localizedDescription(),
            category);
        if (!isRetryable(error)) {
            log(QStringLiteral("Analytics event ") + quoted(eventName) +
                    QStringLiteral(" failed with a non-retryable error"),
                category);
            co_return;
        }
        // Checked before the wait, so no pause follows the last failure: with maxAttempts 4, n = 3
        // stops here.
        if (n + 1 >= settings->maxAttempts) {
            log(QStringLiteral("Analytics event ") + quoted(eventName) + QStringLiteral(" failed after ") +
                    QString::number(settings->maxAttempts) + QStringLiteral(" attempts"),
                category);
            co_return;
        }
        const QList<double>& waits = settings->retryDelays;
        // Indexes past the end reuse the last delay: with {1.0, 2.0, 4.0}, n = 0 waits 1 second
        // and n = 5 would wait 4. An empty list would give index -1, so it must hold at least one
        // entry.
        const double wait = waits[std::min<qsizetype>(n, waits.size() - 1)];
        log(QStringLiteral("Retrying analytics event ") + quoted(eventName) + QStringLiteral(" in ") +
                formatSeconds(wait) + QStringLiteral(" seconds..."),
            category);
        // A wait cut short just brings the next request forward; it is not a failure of its own.
        co_await settings->delay->wait(toMilliseconds(wait));
    }
}

QString formatSeconds(double seconds) {
    QString text = QString::number(seconds, 'g', QLocale::FloatingPointShortest);
    // Only digits and minus signs means neither point nor exponent: "1" becomes "1.0", while
    // "2.5", "1e+20" or "inf" stay as they are.
    const bool integral = !text.isEmpty() && std::all_of(text.cbegin(), text.cend(),
                                                         [](QChar c) { return c.isDigit() || c == QLatin1Char('-'); });
    if (integral) text += QStringLiteral(".0");
    return text;
}

}  // namespace kelpa
