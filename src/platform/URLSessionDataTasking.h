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
};

struct HttpResponse {
    int statusCode = 0;
    HttpHeaders headers;
};

struct HttpResult {
    QByteArray body;
    HttpResponse response;
};

// Plain HTTP requests. An HTTP error status is a response, not a failure.
class URLSessionDataTasking {
public:
    virtual ~URLSessionDataTasking() = default;
    // Any thread with a running event loop; resumes on the calling thread once the whole body has
    // arrived, or fails with a transport error (URL-loading domain and code).
    virtual QCoro::Task<Result<HttpResult>> data(HttpRequest request) = 0;
};

}  // namespace kelpa
