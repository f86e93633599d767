// The mapping of Qt's network and TLS failures to URL-loading codes, every enumerator of both, and
// the descriptions the alert shows, from the text tables.
#include "http/TransportError.h"
#include "platform/ProcessRunner.h"
#include "resources/Languages.h"

#include "support/Translations.h"

#include "testing/TranslationSource.h"

#include <QMap>
#include <QMetaEnum>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kelpa {
namespace {

using E = QNetworkReply::NetworkError;
using U = UrlErrorCode;

struct Mapping {
    U code;
    bool httpStatus;  // may stand for a status the server sent
};

// Every NetworkError of Qt, with the code it is reported as.
const std::map<E, Mapping> networkErrors = {
    {E::NoError, {U::unknown, false}},
    {E::ConnectionRefusedError, {U::cannotConnectToHost, false}},
    {E::RemoteHostClosedError, {U::networkConnectionLost, false}},
    {E::HostNotFoundError, {U::cannotFindHost, false}},
    {E::TimeoutError, {U::timedOut, false}},
    {E::OperationCanceledError, {U::cancelled, false}},
    {E::SslHandshakeFailedError, {U::secureConnectionFailed, false}},
    {E::TemporaryNetworkFailureError, {U::networkConnectionLost, false}},
    {E::NetworkSessionFailedError, {U::notConnectedToInternet, false}},
    {E::BackgroundRequestNotAllowedError, {U::notConnectedToInternet, false}},
    {E::TooManyRedirectsError, {U::httpTooManyRedirects, false}},
    {E::InsecureRedirectError, {U::secureConnectionFailed, false}},
    {E::UnknownNetworkError, {U::unknown, false}},
    {E::ProxyConnectionRefusedError, {U::cannotConnectToHost, false}},
    {E::ProxyConnectionClosedError, {U::cannotConnectToHost, false}},
    {E::ProxyNotFoundError, {U::cannotFindHost, false}},
    {E::ProxyTimeoutError, {U::timedOut, false}},
    {E::ProxyAuthenticationRequiredError, {U::cannotConnectToHost, true}},  // also a 407 answer
    {E::UnknownProxyError, {U::unknown, false}},
    {E::ContentAccessDenied, {U::badServerResponse, true}},
    {E::ContentOperationNotPermittedError, {U::badServerResponse, true}},
    {E::ContentNotFoundError, {U::badServerResponse, true}},
    {E::AuthenticationRequiredError, {U::badServerResponse, true}},
    {E::ContentReSendError, {U::networkConnectionLost, false}},
    {E::ContentConflictError, {U::badServerResponse, true}},
    {E::ContentGoneError, {U::badServerResponse, true}},
    {E::UnknownContentError, {U::badServerResponse, true}},
    {E::ProtocolUnknownError, {U::unsupportedURL, true}},                // also a redirect without a usable Location
    {E::ProtocolInvalidOperationError, {U::cannotParseResponse, true}},  // also how Qt reports a 400
    {E::ProtocolFailure, {U::cannotParseResponse, false}},
    {E::InternalServerError, {U::badServerResponse, true}},
    {E::OperationNotImplementedError, {U::badServerResponse, true}},
    {E::ServiceUnavailableError, {U::badServerResponse, true}},
    {E::UnknownServerError, {U::badServerResponse, true}},
};

TEST(TransportErrorTest, EveryNetworkErrorMapsToItsCode) {
    const QMetaEnum enumeration = QMetaEnum::fromType<E>();
    for (int i = 0; i < enumeration.keyCount(); ++i) {
        const auto error = static_cast<E>(enumeration.value(i));
        SCOPED_TRACE(enumeration.key(i));
        const auto row = networkErrors.find(error);
        ASSERT_NE(row, networkErrors.end()) << "not in the table";
        const ErrorPtr mapped = transportError(error);
        EXPECT_EQ(mapped->domain(), QLatin1String(ErrorDomain::urlLoading));
        EXPECT_EQ(mapped->code(), static_cast<qint64>(row->second.code));
        EXPECT_EQ(isHttpStatusError(error), row->second.httpStatus);
    }
    EXPECT_EQ(networkErrors.size(), static_cast<std::size_t>(enumeration.keyCount()));
}

TEST(TransportErrorTest, AGivenDetailIsTheDescription) {
    EXPECT_EQ(transportError(E::TimeoutError, QStringLiteral("detail"))->localizedDescription(),
              QStringLiteral("detail"));
}

// A certificate the client cannot trust is serverCertificateUntrusted; every other TLS failure,
// also a missing certificate or a failed status check, is secureConnectionFailed.
TEST(TransportErrorTest, EveryTlsErrorMapsToItsCode) {
    using S = QSslError::SslError;
    const std::map<S, U> untrusted = {
        {S::UnableToGetIssuerCertificate, U::serverCertificateUntrusted},
        {S::UnableToDecryptCertificateSignature, U::serverCertificateUntrusted},
        {S::UnableToDecodeIssuerPublicKey, U::serverCertificateUntrusted},
        {S::CertificateSignatureFailed, U::serverCertificateUntrusted},
        {S::CertificateNotYetValid, U::serverCertificateUntrusted},
        {S::CertificateExpired, U::serverCertificateUntrusted},
        {S::InvalidNotBeforeField, U::serverCertificateUntrusted},
        {S::InvalidNotAfterField, U::serverCertificateUntrusted},
        {S::SelfSignedCertificate, U::serverCertificateUntrusted},
        {S::SelfSignedCertificateInChain, U::serverCertificateUntrusted},
        {S::UnableToGetLocalIssuerCertificate, U::serverCertificateUntrusted},
        {S::UnableToVerifyFirstCertificate, U::serverCertificateUntrusted},
        {S::CertificateRevoked, U::serverCertificateUntrusted},
        {S::InvalidCaCertificate, U::serverCertificateUntrusted},
        {S::PathLengthExceeded, U::serverCertificateUntrusted},
        {S::InvalidPurpose, U::serverCertificateUntrusted},
        {S::CertificateUntrusted, U::serverCertificateUntrusted},
        {S::CertificateRejected, U::serverCertificateUntrusted},
        {S::SubjectIssuerMismatch, U::serverCertificateUntrusted},
        {S::AuthorityIssuerSerialNumberMismatch, U::serverCertificateUntrusted},
        {S::HostNameMismatch, U::serverCertificateUntrusted},
        {S::CertificateBlacklisted, U::serverCertificateUntrusted},
    };
    const QMetaEnum enumeration = QMetaEnum::fromType<S>();
    ASSERT_GT(enumeration.keyCount(), static_cast<int>(untrusted.size()));
    for (int i = 0; i < enumeration.keyCount(); ++i) {
        const auto error = static_cast<S>(enumeration.value(i));
        SCOPED_TRACE(enumeration.key(i));
        const auto row = untrusted.find(error);
        const U expected = row == untrusted.end() ? U::secureConnectionFailed : row->second;
        EXPECT_EQ(tlsError({QSslError(error)})->code(), static_cast<qint64>(expected));
        // One untrusting problem among others decides.
        EXPECT_EQ(tlsError({QSslError(S::NoPeerCertificate), QSslError(error)})->code(), static_cast<qint64>(expected));
    }
    EXPECT_EQ(tlsError({})->code(), static_cast<qint64>(U::secureConnectionFailed));
}

// Every code's description, as a transport error and as the standard description, is the text of
// its key in the installed table; different keys have different texts.
class TransportErrorTextTest : public ::testing::TestWithParam<const char*> {
protected:
    void TearDown() override { removeTranslations(); }
};

TEST_P(TransportErrorTextTest, DescriptionsComeFromTheTable) {
    const QString language = QString::fromLatin1(GetParam());
    const QMap<QString, QString> table = test::readTranslationSource(language);
    ASSERT_FALSE(table.isEmpty());
    const std::map<U, const char*> keys = {
        {U::unknown, "stub_url_error_unknown"},
        {U::cancelled, "stub_url_error_cancelled"},
        {U::badURL, "stub_url_error_bad_url"},
        {U::timedOut, "stub_url_error_timed_out"},
        {U::unsupportedURL, "stub_url_error_unsupported_url"},
        {U::cannotFindHost, "stub_url_error_cannot_find_host"},
        {U::cannotConnectToHost, "stub_url_error_cannot_connect_to_host"},
        {U::networkConnectionLost, "stub_url_error_network_connection_lost"},
        {U::dnsLookupFailed, "stub_url_error_dns_lookup_failed"},
        {U::httpTooManyRedirects, "stub_url_error_too_many_redirects"},
        {U::resourceUnavailable, "stub_url_error_resource_unavailable"},
        {U::notConnectedToInternet, "stub_url_error_not_connected"},
        {U::badServerResponse, "stub_url_error_bad_server_response"},
        {U::cannotDecodeRawData, "stub_url_error_cannot_decode"},
        {U::cannotDecodeContentData, "stub_url_error_cannot_decode"},
        {U::cannotParseResponse, "stub_url_error_cannot_parse_response"},
        {U::dataLengthExceedsMaximum, "stub_url_error_data_length_exceeds_maximum"},
        {U::cannotWriteToFile, "stub_url_error_cannot_write_to_file"},
        {U::secureConnectionFailed, "stub_url_error_secure_connection_failed"},
        {U::serverCertificateUntrusted, "stub_url_error_certificate_untrusted"},
    };

    // Made before the table is installed: the description is read when shown.
    std::map<U, ErrorPtr> errors;
    for (const auto& [code, key] : keys) errors[code] = urlError(code);
    for (const auto& [code, key] : keys) EXPECT_EQ(errors[code]->localizedDescription(), QLatin1String(key));

    ASSERT_TRUE(installTranslations(QLocale(language)));
    QMap<QString, QString> keyOfText;
    for (const auto& [code, key] : keys) {
        SCOPED_TRACE(key);
        const QString text = table.value(QLatin1String(key));
        ASSERT_FALSE(text.isEmpty());
        EXPECT_EQ(errors[code]->localizedDescription(), text);
        EXPECT_EQ(urlErrorDescription(code), text);
        EXPECT_EQ(keyOfText.value(text, QLatin1String(key)), QLatin1String(key)) << "two keys, one text";
        keyOfText.insert(text, QLatin1String(key));
    }
    // Through the mapping too: what an alert for a failed transfer shows.
    EXPECT_EQ(transportError(E::HostNotFoundError)->localizedDescription(),
              table.value(QStringLiteral("stub_url_error_cannot_find_host")));
    EXPECT_EQ(tlsError({QSslError(QSslError::CertificateExpired)})->localizedDescription(),
              table.value(QStringLiteral("stub_url_error_certificate_untrusted")));
}

INSTANTIATE_TEST_SUITE_P(Languages, TransportErrorTextTest, ::testing::ValuesIn(languages));

// Errors that carry a text key read as its text in the table installed when they are shown, not in
// the one of the moment they were made.
class KeyedErrorTextTest : public ::testing::TestWithParam<const char*> {
protected:
    void TearDown() override { removeTranslations(); }
};

TEST_P(KeyedErrorTextTest, ElevatedCommandFailureComesFromTheTable) {
    const QString language = QString::fromLatin1(GetParam());
    const QString text = test::readTranslationSource(language).value(QStringLiteral("stub_elevated_command_failed"));
    ASSERT_EQ(text.count(QLatin1String("%1")), 1);
    // env runs the command the way the elevation tool does.
    const auto failed = elevatedCommandRunner(QStringLiteral("/usr/bin/env"), systemProcessRunner())
                            ->run({QStringLiteral("/bin/sh"), QStringLiteral("-c"), QStringLiteral("exit 3")});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error()->code(), 3);
    EXPECT_EQ(failed.error()->localizedDescription(), QStringLiteral("stub_elevated_command_failed"));

    ASSERT_TRUE(installTranslations(QLocale(language)));
    EXPECT_EQ(failed.error()->localizedDescription(), QString(text).arg(3));
}

TEST_P(KeyedErrorTextTest, TransportErrorWithAKeyComesFromTheTable) {
    const QString language = QString::fromLatin1(GetParam());
    const QMap<QString, QString> table = test::readTranslationSource(language);
    const ErrorPtr error = urlErrorWithKey(U::badServerResponse, "stub_download_resume_mismatch");
    EXPECT_TRUE(isUrlError(error, U::badServerResponse));
    EXPECT_EQ(error->localizedDescription(), QStringLiteral("stub_download_resume_mismatch"));

    ASSERT_TRUE(installTranslations(QLocale(language)));
    const QString text = table.value(QStringLiteral("stub_download_resume_mismatch"));
    ASSERT_FALSE(text.isEmpty());
    EXPECT_EQ(error->localizedDescription(), text);
    EXPECT_NE(text, urlErrorDescription(U::badServerResponse));
}

INSTANTIATE_TEST_SUITE_P(Languages, KeyedErrorTextTest, ::testing::ValuesIn(languages));

}  // namespace
}  // namespace kelpa
