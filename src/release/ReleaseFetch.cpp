#include "ReleaseFetch.h"

#include "flow/InstallerError.h"
#include "release/ReleaseInfoParser.h"

#include <QStringDecoder>

#include <chrono>

namespace kelpa {

QUrl releaseBaseURL(const QUrl& feedURL) {
    QUrl base = feedURL.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment);
    const QString path = base.path();
    base.setPath(path.left(path.lastIndexOf(QLatin1Char('/')) + 1));
    return base;
}

QCoro::Task<Result<ReleaseInfo>> fetchReleaseInfo(std::shared_ptr<URLSessionDataTasking> session, QUrl feedURL) {
    HttpRequest request;
    request.url = feedURL;
    request.method = "GET";
    request.cachePolicy = HttpRequest::CachePolicy::reloadIgnoringLocalCacheData;
    request.timeout = std::chrono::seconds(60);

    Result<HttpResult> fetched = co_await session->data(std::move(request));
    if (!fetched) co_return failure(fetched.error());

    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(fetched->body);
    if (decoder.hasError()) co_return failure(InstallerError::serverUnreachable().toError());

    co_return ReleaseInfoParser::parse(text, releaseBaseURL(feedURL));
}

}  // namespace kelpa
