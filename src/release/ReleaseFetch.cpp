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

// A fixed English name for the transport failures a publisher tells apart (a server that is down, a
// host name that is wrong, a CA the build does not trust), with the code; the localized description
// for any other error. The log is read by whoever diagnoses a failed install, in any language.
QString failureReason(const Error& error) {
    const QString code = error.domain() + QStringLiteral(" error ") + QString::number(error.code());
    const char* name = nullptr;
    if (error.domain() == QLatin1String(ErrorDomain::urlLoading)) {
        switch (static_cast<UrlErrorCode>(error.code())) {
        case UrlErrorCode::cannotFindHost:
        case UrlErrorCode::dnsLookupFailed: name = "host not found"; break;
        case UrlErrorCode::cannotConnectToHost: name = "cannot connect to host"; break;
        case UrlErrorCode::timedOut: name = "timed out"; break;
        case UrlErrorCode::networkConnectionLost: name = "connection lost"; break;
        case UrlErrorCode::notConnectedToInternet: name = "not connected"; break;
        case UrlErrorCode::serverCertificateUntrusted: name = "server certificate not trusted"; break;
        case UrlErrorCode::secureConnectionFailed: name = "secure connection failed"; break;
        case UrlErrorCode::dataLengthExceedsMaximum: name = "response too long"; break;
        case UrlErrorCode::cancelled: name = "cancelled"; break;
        default: break;
        }
    }
    const QString shown = name ? QString::fromLatin1(name) : error.localizedDescription();
    return u'\'' + shown + QStringLiteral("' (") + code + u')';
}

void logFailedRequest(const char* what, const QUrl& url, const QString& reason) {
    log(QLatin1String(what) + QStringLiteral(" request failed: ") + reason + QStringLiteral(" for '") + url.toString() +
            u'\'',
        QLatin1String(logCategory));
}

QString statusText(int status) {
    return QStringLiteral("status ") + QString::number(status);
}

// A body that arrived and is no release: why, with the status it came with.
Failure unusableManifest(const QUrl& feedURL, int status, const QString& why, ErrorPtr error) {
    log(QStringLiteral("Release manifest unusable: ") + why + QStringLiteral(" (") + statusText(status) +
            QStringLiteral(") for '") + feedURL.toString() + u'\'',
        QLatin1String(logCategory));
    return failure(std::move(error));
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
    // Each call is one attempt of the flow's; every way it fails leaves one line saying why.
    Result<HttpResult> fetched = co_await session->data(freshRequest(feedURL));
    if (!fetched) {
        logFailedRequest("Release manifest", feedURL, failureReason(*fetched.error()));
        co_return failure(fetched.error());
    }
    const int status = fetched->response.statusCode;

    if (!releaseKeys.isEmpty()) {
        // An error page is no release, and must not be parsed unsigned: the attempt fails as one
        // that reached no manifest.
        if (!isSuccessStatus(status)) {
            logFailedRequest("Release manifest", feedURL, statusText(status));
            co_return failure(InstallerError::serverUnreachable().toError());
        }
        const QUrl signatureURL = releaseSignatureURL(feedURL);
        Result<HttpResult> signature = co_await session->data(freshRequest(signatureURL));
        if (!signature) {
            logFailedRequest("Release manifest signature", signatureURL, failureReason(*signature.error()));
            co_return failure(signature.error());
        }
        if (!isSuccessStatus(signature->response.statusCode)) {
            co_return signatureFailure(signatureURL,
                                       std::make_shared<ReleaseSignatureError>(ReleaseSignatureError::Check::missing));
        }
        const Result<void> verified = verifyReleaseSignature(fetched->body, signature->body, releaseKeys);
        if (!verified) co_return signatureFailure(signatureURL, verified.error());
    }

    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(fetched->body);
    if (decoder.hasError()) {
        co_return unusableManifest(feedURL, status, QStringLiteral("not UTF-8 text"),
                                   InstallerError::serverUnreachable().toError());
    }

    Result<ReleaseInfo> parsed = ReleaseInfoParser::parse(text, releaseBaseURL(feedURL));
    if (!parsed) {
        const auto* parseError = ReleaseInfoParser::asParseError(parsed.error());
        const QString why = parseError ? QStringLiteral("missing '") + parseError->field() + u'\''
                                       : parsed.error()->localizedDescription();
        co_return unusableManifest(feedURL, status, why, parsed.error());
    }
    co_return parsed;
}

}  // namespace kelpa
