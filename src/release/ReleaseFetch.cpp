/*
 * Downloads a release manifest and turns it into a ReleaseInfo in a fixed order: fetch, signature
 * check when keys are given, UTF-8 decoding, parsing. A step that fails ends the coroutine with an
 * error, so with keys given no unverified byte reaches the decoder or the parser. Both URL helpers
 * start from the same feed URL, one for the signature and one for the directory that archive paths
 * resolve in.
 */
#include "ReleaseFetch.h"

#include "flow/InstallerError.h"
#include "flow/ReleaseSignatureError.h"
#include "release/ReleaseInfoParser.h"
#include "release/ReleaseSignature.h"
#include "support/Log.h"

#include <QStringDecoder>

#include <chrono>

namespace kelpa {
namespace {

constexpr auto logCategory = "ReleaseFetch";

// A plain GET that never answers from a local cache and gives up after a minute without data.
HttpRequest freshRequest(const QUrl& url) {
    HttpRequest request;
    request.url = url;
    request.method = "GET";
    request.cachePolicy = HttpRequest::CachePolicy::reloadIgnoringLocalCacheData;
    request.timeout = std::chrono::seconds(60);
    return request;
}

bool isSuccessStatus(int status) {
    return status >= 200 && status < 300;
}

// Logs only an error that is a ReleaseSignatureError; either way the caller gets the error itself.
Failure signatureFailure(const QUrl& signatureURL, ErrorPtr error) {
    if (const ReleaseSignatureError* check = asReleaseSignatureError(error)) {
        log(QStringLiteral("Release manifest signature check failed: '") + check->checkName() +
                QStringLiteral("' for '") + signatureURL.toString() + u'\'',
            QLatin1String(logCategory));
    }
    return failure(std::move(error));
}

}  // namespace

QUrl releaseSignatureURL(const QUrl& feedURL) {
    // The suffix must end the path, so query and fragment go first: /a/b.yml?x=1 gives
    // /a/b.yml.sig.
    QUrl url = feedURL.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment);
    url.setPath(url.path() + QStringLiteral(".sig"));
    return url;
}

QUrl releaseBaseURL(const QUrl& feedURL) {
    QUrl base = feedURL.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment);
    const QString path = base.path();
    // Keeps the last slash: /a/b.yml gives /a/. Without a slash lastIndexOf() returns -1, and
    // left(0) leaves an empty path.
    base.setPath(path.left(path.lastIndexOf(QLatin1Char('/')) + 1));
    return base;
}

QCoro::Task<Result<ReleaseInfo>> fetchReleaseInfo(std::shared_ptr<URLSessionDataTasking> session, QUrl feedURL,
                                                  QList<QByteArray> releaseKeys) {
    Result<HttpResult> fetched = co_await session->data(freshRequest(feedURL));
    if (!fetched) co_return failure(fetched.error());

    if (!releaseKeys.isEmpty()) {
        // An error page is no release, and must not be parsed unsigned: the attempt fails as one
        // that reached no manifest.
        if (!isSuccessStatus(fetched->response.statusCode))
            co_return failure(InstallerError::serverUnreachable().toError());
        const QUrl signatureURL = releaseSignatureURL(feedURL);
        Result<HttpResult> signature = co_await session->data(freshRequest(signatureURL));
        if (!signature) co_return failure(signature.error());
        if (!isSuccessStatus(signature->response.statusCode)) {
            co_return signatureFailure(signatureURL,
                                       std::make_shared<ReleaseSignatureError>(ReleaseSignatureError::Check::missing));
        }
        const Result<void> verified = verifyReleaseSignature(fetched->body, signature->body, releaseKeys);
        if (!verified) co_return signatureFailure(signatureURL, verified.error());
    }

    // Stateless, because the body is complete: a character cut off at its end counts as an error
    // instead of waiting for more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(fetched->body);
    // decode() does its work only on conversion to QString, so hasError() means something only
    // once text exists.
    if (decoder.hasError()) co_return failure(InstallerError::serverUnreachable().toError());

    co_return ReleaseInfoParser::parse(text, releaseBaseURL(feedURL));
}

}  // namespace kelpa
