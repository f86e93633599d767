#include "Error.h"

#include <cstring>

namespace kelpa {

PlatformError::PlatformError(QString domain, qint64 code, QString description)
    : m_domain(std::move(domain)), m_code(code), m_description(std::move(description)) {}

QString urlErrorDescription(UrlErrorCode code) {
    switch (code) {
    case UrlErrorCode::cancelled: return QStringLiteral("The operation was cancelled.");
    case UrlErrorCode::badURL: return QStringLiteral("The URL is not valid.");
    case UrlErrorCode::timedOut: return QStringLiteral("The request timed out.");
    case UrlErrorCode::unsupportedURL: return QStringLiteral("The URL is not supported.");
    case UrlErrorCode::cannotFindHost: return QStringLiteral("A server with the specified hostname could not be found.");
    case UrlErrorCode::cannotConnectToHost: return QStringLiteral("Could not connect to the server.");
    case UrlErrorCode::networkConnectionLost: return QStringLiteral("The network connection was lost.");
    case UrlErrorCode::dnsLookupFailed: return QStringLiteral("The host name could not be resolved.");
    case UrlErrorCode::httpTooManyRedirects: return QStringLiteral("There were too many redirects.");
    case UrlErrorCode::resourceUnavailable: return QStringLiteral("The resource is not available.");
    case UrlErrorCode::notConnectedToInternet: return QStringLiteral("The Internet connection appears to be offline.");
    case UrlErrorCode::badServerResponse: return QStringLiteral("The server sent a bad response.");
    case UrlErrorCode::cannotDecodeRawData:
    case UrlErrorCode::cannotDecodeContentData: return QStringLiteral("The server's data could not be decoded.");
    case UrlErrorCode::cannotParseResponse: return QStringLiteral("The server's response could not be parsed.");
    case UrlErrorCode::cannotWriteToFile: return QStringLiteral("The downloaded data could not be written to disk.");
    case UrlErrorCode::secureConnectionFailed:
        return QStringLiteral("A TLS error occurred and a secure connection to the server cannot be made.");
    case UrlErrorCode::serverCertificateUntrusted:
        return QStringLiteral("The certificate for this server is invalid.");
    case UrlErrorCode::unknown: break;
    }
    return QStringLiteral("An unknown network error occurred.");
}

ErrorPtr urlError(UrlErrorCode code, const QString& description) {
    return std::make_shared<PlatformError>(QString::fromLatin1(ErrorDomain::urlLoading), static_cast<qint64>(code),
                                           description.isEmpty() ? urlErrorDescription(code) : description);
}

ErrorPtr posixError(int errnoValue, const QString& context) {
    const QString text = QString::fromLocal8Bit(std::strerror(errnoValue));
    return std::make_shared<PlatformError>(QString::fromLatin1(ErrorDomain::posix), errnoValue,
                                           context.isEmpty() ? text : context + QStringLiteral(": ") + text);
}

bool isUrlError(const ErrorPtr& error, UrlErrorCode code) {
    return error && error->domain() == QLatin1String(ErrorDomain::urlLoading) &&
           error->code() == static_cast<qint64>(code);
}

}  // namespace kelpa
