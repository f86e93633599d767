/*
 * Builds the program's error values and hands them out as shared pointers to the base type, so
 * callers tell them apart by domain and code. Transport and keyed errors store what is needed to
 * find their text and look it up on each read, while PlatformError holds text fixed when it was
 * made. The two lookup classes are private to this code and are reached through the factory
 * functions below.
 */
#include "Error.h"

#include "Text.h"

#include <cstring>

namespace kelpa {

PlatformError::PlatformError(QString domain, qint64 code, QString description)
    : m_domain(std::move(domain)), m_code(code), m_description(std::move(description)) {}

namespace {

// The text key of a URL-loading code's standard description.
const char* urlErrorKey(UrlErrorCode code) {
    // There is no default case: unknown, and a number cast to the enum that matches no enumerator,
    // both fall out of the switch to the general text.
    switch (code) {
    case UrlErrorCode::cancelled: return "stub_url_error_cancelled";
    case UrlErrorCode::badURL: return "stub_url_error_bad_url";
    case UrlErrorCode::timedOut: return "stub_url_error_timed_out";
    case UrlErrorCode::unsupportedURL: return "stub_url_error_unsupported_url";
    case UrlErrorCode::cannotFindHost: return "stub_url_error_cannot_find_host";
    case UrlErrorCode::cannotConnectToHost: return "stub_url_error_cannot_connect_to_host";
    case UrlErrorCode::networkConnectionLost: return "stub_url_error_network_connection_lost";
    case UrlErrorCode::dnsLookupFailed: return "stub_url_error_dns_lookup_failed";
    case UrlErrorCode::httpTooManyRedirects: return "stub_url_error_too_many_redirects";
    case UrlErrorCode::resourceUnavailable: return "stub_url_error_resource_unavailable";
    case UrlErrorCode::notConnectedToInternet: return "stub_url_error_not_connected";
    case UrlErrorCode::badServerResponse: return "stub_url_error_bad_server_response";
    // Both decoding failures share one text; their codes stay distinct in the error itself.
    case UrlErrorCode::cannotDecodeRawData:
    case UrlErrorCode::cannotDecodeContentData: return "stub_url_error_cannot_decode";
    case UrlErrorCode::cannotParseResponse: return "stub_url_error_cannot_parse_response";
    case UrlErrorCode::dataLengthExceedsMaximum: return "stub_url_error_data_length_exceeds_maximum";
    case UrlErrorCode::cannotWriteToFile: return "stub_url_error_cannot_write_to_file";
    case UrlErrorCode::secureConnectionFailed: return "stub_url_error_secure_connection_failed";
    case UrlErrorCode::serverCertificateUntrusted: return "stub_url_error_certificate_untrusted";
    case UrlErrorCode::unknown: break;
    }
    return "stub_url_error_unknown";
}

// A transport error. Its standard description is looked up when it is read, so it follows the text
// table installed at that moment, like every other text the user reads.
class UrlLoadingError final : public Error {
public:
    UrlLoadingError(UrlErrorCode code, QString description) : m_code(code), m_description(std::move(description)) {}

    QString domain() const override { return QString::fromLatin1(ErrorDomain::urlLoading); }
    qint64 code() const override { return static_cast<qint64>(m_code); }
    QString localizedDescription() const override {
        // An empty description means none was given, so an error made with "" also reads as the
        // standard text.
        return m_description.isEmpty() ? urlErrorDescription(m_code) : m_description;
    }

private:
    UrlErrorCode m_code;
    QString m_description;
};

// An error whose description is a text key, read through the table installed at that moment.
class KeyedError final : public Error {
public:
    // Only the pointer to the key is stored, not its characters, which is why the key has to
    // outlive every copy of the error.
    KeyedError(QString domain, qint64 code, const char* key, QString argument)
        : m_domain(std::move(domain)), m_code(code), m_key(key), m_argument(std::move(argument)) {}

    QString domain() const override { return m_domain; }
    qint64 code() const override { return m_code; }
    QString localizedDescription() const override {
        // The test is for null, not empty: the factory's default argument is a null string and
        // leaves the text unformatted, whereas an argument of "" still replaces "%1" with nothing.
        return m_argument.isNull() ? localized(m_key) : localizedFormat(m_key, m_argument);
    }

private:
    QString m_domain;
    qint64 m_code;
    const char* m_key;
    QString m_argument;
};

}  // namespace

ErrorPtr keyedError(QString domain, qint64 code, const char* descriptionKey, QString argument) {
    return std::make_shared<KeyedError>(std::move(domain), code, descriptionKey, std::move(argument));
}

ErrorPtr urlErrorWithKey(UrlErrorCode code, const char* descriptionKey) {
    // The result is a KeyedError, not a UrlLoadingError, but it carries the same domain and code,
    // so isUrlError() recognises both.
    return keyedError(QString::fromLatin1(ErrorDomain::urlLoading), static_cast<qint64>(code), descriptionKey);
}

QString urlErrorDescription(UrlErrorCode code) {
    return localized(urlErrorKey(code));
}

ErrorPtr urlError(UrlErrorCode code, const QString& description) {
    return std::make_shared<UrlLoadingError>(code, description);
}

ErrorPtr posixError(int errnoValue, const QString& context) {
    // The system text is taken at once and kept, so it does not follow a later change of the text
    // table. With ENOENT and the context "open" the description reads like "open: No such file or
    // directory"; without a context the prefix and its colon are dropped.
    const QString text = QString::fromLocal8Bit(std::strerror(errnoValue));
    return std::make_shared<PlatformError>(QString::fromLatin1(ErrorDomain::posix), errnoValue,
                                           context.isEmpty() ? text : context + QStringLiteral(": ") + text);
}

bool isUrlError(const ErrorPtr& error, UrlErrorCode code) {
    // A null pointer gives false, so callers may pass an absent error. The domain has to match as
    // well, because a code is only a number within its domain: a POSIX error could carry the same
    // value.
    return error && error->domain() == QLatin1String(ErrorDomain::urlLoading) &&
           error->code() == static_cast<qint64>(code);
}

}  // namespace kelpa
