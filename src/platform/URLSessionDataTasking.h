#pragma once

#include "support/Result.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QUrl>

#include <chrono>
#include <utility>

namespace kelpa {

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

struct HttpRequest {
    enum class CachePolicy {
        useProtocolCachePolicy,
        reloadIgnoringLocalCacheData,  // never answered from a local cache
    };

    QUrl url;
    QByteArray method = "GET";
    HttpHeaders headers;
    QByteArray body;
    CachePolicy cachePolicy = CachePolicy::useProtocolCachePolicy;
    std::chrono::milliseconds timeout{60000};
    // Whether a redirect is followed (never from HTTPS to HTTP); when not, a 3xx answer is the
    // response, its body included.
    bool followsRedirects = true;

    // The most body bytes held for this request. A manifest, a signature or an error page is a few
    // KiB; 1 MiB leaves room and still bounds what a hostile server can make us hold.
    static constexpr qint64 defaultMaximumBodyBytes = 1024 * 1024;
    qint64 maximumBodyBytes = defaultMaximumBodyBytes;
    // What a longer body does: fail the request with dataLengthExceedsMaximum (-1103), or end the
    // transfer there and return the response with the first maximumBodyBytes bytes.
    enum class LongerBody { fail, truncate };
    LongerBody longerBody = LongerBody::fail;
};

struct HttpResponse {
    int statusCode = 0;
    HttpHeaders headers;
};

struct HttpResult {
    QByteArray body;
    HttpResponse response;
};

// Plain HTTP requests. An HTTP error status is a response, not a failure. A body is never held
// beyond the request's maximumBodyBytes: the transfer stops as soon as the announced length or the
// bytes received pass it.
class URLSessionDataTasking {
public:
    virtual ~URLSessionDataTasking() = default;
    // Any thread with a running event loop; resumes on the calling thread once the whole body has
    // arrived, or fails with a transport error (URL-loading domain and code).
    virtual QCoro::Task<Result<HttpResult>> data(HttpRequest request) = 0;
};

}  // namespace kelpa
