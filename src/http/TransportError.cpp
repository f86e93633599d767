#include "TransportError.h"

namespace kelpa {
namespace {

UrlErrorCode urlCode(QNetworkReply::NetworkError error) {
    using E = QNetworkReply::NetworkError;
    switch (error) {
    case E::ConnectionRefusedError:
    case E::ProxyConnectionRefusedError:
    case E::ProxyConnectionClosedError:
    case E::ProxyAuthenticationRequiredError: return UrlErrorCode::cannotConnectToHost;
    case E::HostNotFoundError:
    case E::ProxyNotFoundError: return UrlErrorCode::cannotFindHost;
    case E::RemoteHostClosedError:
    case E::TemporaryNetworkFailureError:
    case E::ContentReSendError: return UrlErrorCode::networkConnectionLost;
    case E::TimeoutError:
    case E::ProxyTimeoutError: return UrlErrorCode::timedOut;
    case E::OperationCanceledError: return UrlErrorCode::cancelled;
    case E::SslHandshakeFailedError:
    case E::InsecureRedirectError:  // following it would leave TLS
        return UrlErrorCode::secureConnectionFailed;
    case E::NetworkSessionFailedError:
    case E::BackgroundRequestNotAllowedError: return UrlErrorCode::notConnectedToInternet;
    case E::TooManyRedirectsError: return UrlErrorCode::httpTooManyRedirects;
    case E::ProtocolUnknownError: return UrlErrorCode::unsupportedURL;
    case E::ProtocolInvalidOperationError:
    case E::ProtocolFailure: return UrlErrorCode::cannotParseResponse;
    case E::ContentAccessDenied:
    case E::ContentOperationNotPermittedError:
    case E::ContentNotFoundError:
    case E::AuthenticationRequiredError:
    case E::ContentConflictError:
    case E::ContentGoneError:
    case E::UnknownContentError:
    case E::InternalServerError:
    case E::OperationNotImplementedError:
    case E::ServiceUnavailableError:
    case E::UnknownServerError: return UrlErrorCode::badServerResponse;
    case E::NoError:
    case E::UnknownNetworkError:
    case E::UnknownProxyError: break;
    }
    return UrlErrorCode::unknown;
}

}  // namespace

ErrorPtr transportError(QNetworkReply::NetworkError error, const QString& detail) {
    return urlError(urlCode(error), detail);
}

ErrorPtr tlsError(const QList<QSslError>& sslErrors) {
    for (const QSslError& e : sslErrors) {
        switch (e.error()) {
        case QSslError::UnableToGetIssuerCertificate:
        case QSslError::UnableToDecryptCertificateSignature:
        case QSslError::UnableToDecodeIssuerPublicKey:
        case QSslError::CertificateSignatureFailed:
        case QSslError::CertificateNotYetValid:
        case QSslError::CertificateExpired:
        case QSslError::InvalidNotBeforeField:
        case QSslError::InvalidNotAfterField:
        case QSslError::SelfSignedCertificate:
        case QSslError::SelfSignedCertificateInChain:
        case QSslError::UnableToGetLocalIssuerCertificate:
        case QSslError::UnableToVerifyFirstCertificate:
        case QSslError::CertificateRevoked:
        case QSslError::InvalidCaCertificate:
        case QSslError::PathLengthExceeded:
        case QSslError::InvalidPurpose:
        case QSslError::CertificateUntrusted:
        case QSslError::CertificateRejected:
        case QSslError::SubjectIssuerMismatch:
        case QSslError::AuthorityIssuerSerialNumberMismatch:
        case QSslError::HostNameMismatch:
        case QSslError::CertificateBlacklisted: return urlError(UrlErrorCode::serverCertificateUntrusted);
        default: break;
        }
    }
    return urlError(UrlErrorCode::secureConnectionFailed);
}

bool isHttpStatusError(QNetworkReply::NetworkError error) {
    // The codes that stand for a status the server sent map to badServerResponse. Qt also reports a
    // 400 answer as ProtocolInvalidOperationError (otherwise a malformed exchange), a 407 as
    // ProxyAuthenticationRequiredError (otherwise a proxy's refusal of the tunnel), and a redirect
    // without a Location it can follow as ProtocolUnknownError (otherwise a URL scheme it lacks).
    using E = QNetworkReply::NetworkError;
    return urlCode(error) == UrlErrorCode::badServerResponse || error == E::ProtocolInvalidOperationError ||
           error == E::ProxyAuthenticationRequiredError || error == E::ProtocolUnknownError;
}

}  // namespace kelpa
