#pragma once

#include <QString>
#include <QtGlobal>

#include <memory>

namespace kelpa {

// The program's error value: an immutable object shared by pointer, with a domain, a signed code and
// a localized description. Subclasses add what their callers need to recognise them.
class Error {
public:
    Error() = default;
    Error(const Error&) = default;
    Error& operator=(const Error&) = default;
    virtual ~Error() = default;

    virtual QString domain() const = 0;
    virtual qint64 code() const = 0;
    virtual QString localizedDescription() const = 0;
};

using ErrorPtr = std::shared_ptr<const Error>;

// A platform error that is fully described by its three fields (file system, processes, transport).
class PlatformError final : public Error {
public:
    PlatformError(QString domain, qint64 code, QString description);

    QString domain() const override { return m_domain; }
    qint64 code() const override { return m_code; }
    QString localizedDescription() const override { return m_description; }

private:
    QString m_domain;
    qint64 m_code;
    QString m_description;
};

namespace ErrorDomain {
inline constexpr auto posix = "POSIX";
inline constexpr auto urlLoading = "URL";
}  // namespace ErrorDomain

// URL-loading codes reported for transport failures.
enum class UrlErrorCode : qint64 {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    dnsLookupFailed = -1006,
    httpTooManyRedirects = -1007,
    resourceUnavailable = -1008,
    notConnectedToInternet = -1009,
    badServerResponse = -1011,
    cannotDecodeRawData = -1015,
    cannotDecodeContentData = -1016,
    cannotParseResponse = -1017,
    dataLengthExceedsMaximum = -1103,
    cannotWriteToFile = -3003,
    secureConnectionFailed = -1200,
    serverCertificateUntrusted = -1202,
};

// A transport error with the standard description for its code (from the text table installed when
// the description is read), or the one given.
ErrorPtr urlError(UrlErrorCode code, const QString& description = {});
// The standard description of a URL-loading code, from the installed text table.
QString urlErrorDescription(UrlErrorCode code);
// An error whose description is the text of a key, with the argument filled into its "%1" when one
// is given, looked up when the description is read (so it follows the table installed then). The key
// must outlive the error: a string literal.
ErrorPtr keyedError(QString domain, qint64 code, const char* descriptionKey, QString argument = {});
// A transport error with the text of a key as its description, looked up when read.
ErrorPtr urlErrorWithKey(UrlErrorCode code, const char* descriptionKey);
// A POSIX error from an errno value; the description is the system's text, prefixed by context if given.
ErrorPtr posixError(int errnoValue, const QString& context = {});

bool isUrlError(const ErrorPtr& error, UrlErrorCode code);

}  // namespace kelpa
