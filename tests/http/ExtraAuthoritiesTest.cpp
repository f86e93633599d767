// The check of a server's chain against the extra authorities alone, with certificates made by the
// test CA, its intermediate CA and a CA nobody trusts.
#include "http/ExtraAuthorities.h"

#include "testserver/HttpsTestServer.h"
#include "testserver/TestCertificates.h"

#include <gtest/gtest.h>

using namespace kelpa;
using namespace kelpa::test;

namespace {

QByteArray testCaPem() {
    return testCertificateAuthority().caCertificatePem;
}

QList<QSslCertificate> chainOf(const ServerCredentials& credentials) {
    return QList<QSslCertificate>{credentials.certificate} + credentials.chain;
}

// What Qt reports for a chain that reaches no system root through the leaf alone.
QList<QSslError> noTrustedRoot(const QSslCertificate& leaf) {
    return {QSslError(QSslError::UnableToGetLocalIssuerCertificate, leaf),
            QSslError(QSslError::UnableToVerifyFirstCertificate, leaf)};
}

template <typename... Names>
QStringList names(const Names&... each) {
    return {QString::fromLatin1(each)...};
}

}  // namespace

TEST(ExtraAuthorities, VouchOnlyForAValidChainToThemThatNamesTheHost) {
    using Issuer = CertificateOrder::Issuer;
    struct Case {
        const char* name;
        CertificateOrder certificate;
        bool sendChain;
        const char* host;
        bool vouched;
    };
    const std::vector<Case> cases = {
        {"an address", {.subjectAltNames = names("127.0.0.1")}, true, "127.0.0.1", true},
        {"an IPv6 address", {.subjectAltNames = names("::1")}, true, "::1", true},
        {"a name", {.subjectAltNames = names("localhost", "releases.kelpa.test")}, true, "releases.kelpa.test", true},
        {"through an intermediate",
         {.subjectAltNames = names("127.0.0.1"), .issuer = Issuer::intermediateCa},
         true,
         "127.0.0.1",
         true},
        {"another name", {.subjectAltNames = names("releases.kelpa.test")}, true, "collect.kelpa.test", false},
        {"a name under it", {.subjectAltNames = names("kelpa.test")}, true, "releases.kelpa.test", false},
        {"another address", {.subjectAltNames = names("127.0.0.2")}, true, "127.0.0.1", false},
        {"a name for an address", {.subjectAltNames = names("localhost")}, true, "127.0.0.1", false},
        {"a wildcard", {.subjectAltNames = names("*.kelpa.test")}, true, "releases.kelpa.test", true},
        {"a partial wildcard", {.subjectAltNames = names("r*.kelpa.test")}, true, "releases.kelpa.test", false},
        {"an international name, by its ASCII form",
         {.subjectAltNames = names("xn--bcher-kva.kelpa.test")},
         true,
         "bücher.kelpa.test",
         true},
        {"for TLS clients only",
         {.subjectAltNames = names("127.0.0.1"), .extendedKeyUsage = "clientAuth"},
         true,
         "127.0.0.1",
         false},
        // An empty name would turn OpenSSL's host check off.
        {"no host", {.subjectAltNames = names("localhost")}, true, "", false},
        {"expired", {.subjectAltNames = names("127.0.0.1"), .expired = true}, true, "127.0.0.1", false},
        {"another CA",
         {.subjectAltNames = names("127.0.0.1"), .issuer = Issuer::untrustedCa},
         true,
         "127.0.0.1",
         false},
        {"the intermediate not sent",
         {.subjectAltNames = names("127.0.0.1"), .issuer = Issuer::intermediateCa},
         false,
         "127.0.0.1",
         false},
        // No weaker than the TLS of the archive's session: SHA-1 signatures and 1024-bit RSA keys fail.
        {"signed with SHA-1", {.subjectAltNames = names("127.0.0.1"), .sha1Signed = true}, true, "127.0.0.1", false},
        {"through an intermediate signed with SHA-1",
         {.subjectAltNames = names("127.0.0.1"), .issuer = Issuer::sha1IntermediateCa},
         true,
         "127.0.0.1",
         false},
        {"of an extra CA with a 1024-bit RSA key",
         {.subjectAltNames = names("127.0.0.1"), .issuer = Issuer::rsa1024Ca},
         true,
         "127.0.0.1",
         false},
    };
    // The weak CA is one of them, so that only its strength can refuse its certificates.
    const ExtraAuthorities extra(testCaPem() + weakAuthorityPem());
    ASSERT_EQ(extra.count(), 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerCredentials credentials = issueServerCertificate(c.certificate);
        if (!c.sendChain) credentials.chain.clear();
        EXPECT_EQ(
            extra.vouchFor(QString::fromUtf8(c.host), chainOf(credentials), noTrustedRoot(credentials.certificate)),
            c.vouched);
    }
}

// Only the errors that say the chain reaches no trusted root are answered; any other error Qt
// reported stands, whatever the chain.
TEST(ExtraAuthorities, AnswerOnlyTheLackOfATrustedRoot) {
    const ExtraAuthorities extra(testCaPem());
    const ServerCredentials credentials =
        issueServerCertificate(CertificateOrder{.subjectAltNames = names("127.0.0.1")});
    const QList<QSslCertificate> chain = chainOf(credentials);
    const QSslCertificate& leaf = credentials.certificate;
    const QHostAddress host = QHostAddress::LocalHost;

    for (const QSslError::SslError answered :
         {QSslError::UnableToGetIssuerCertificate, QSslError::UnableToGetLocalIssuerCertificate,
          QSslError::UnableToVerifyFirstCertificate, QSslError::SelfSignedCertificate,
          QSslError::SelfSignedCertificateInChain, QSslError::CertificateUntrusted}) {
        EXPECT_TRUE(extra.vouchFor(host.toString(), chain, {QSslError(answered, leaf)})) << answered;
    }
    for (const QSslError::SslError standing :
         {QSslError::HostNameMismatch, QSslError::CertificateExpired, QSslError::CertificateNotYetValid,
          QSslError::CertificateRevoked, QSslError::CertificateRejected, QSslError::CertificateBlacklisted,
          QSslError::InvalidPurpose, QSslError::CertificateSignatureFailed, QSslError::InvalidCaCertificate,
          QSslError::PathLengthExceeded, QSslError::NoPeerCertificate, QSslError::UnspecifiedError}) {
        QList<QSslError> errors = noTrustedRoot(leaf);
        errors.append(QSslError(standing, leaf));
        EXPECT_FALSE(extra.vouchFor(host.toString(), chain, errors)) << standing;
    }
    // Nothing reported, nothing to answer.
    EXPECT_FALSE(extra.vouchFor(host.toString(), chain, {}));
    EXPECT_FALSE(extra.vouchFor(host.toString(), {}, noTrustedRoot(leaf)));
}

TEST(ExtraAuthorities, AreEveryCertificateOfTheTextAndNoneVouchesWithoutThem) {
    const ServerCredentials credentials = issueServerCertificate(
        CertificateOrder{.subjectAltNames = names("127.0.0.1"), .issuer = CertificateOrder::Issuer::intermediateCa});
    const QByteArray intermediatePem = credentials.chain.value(0).toPem();
    EXPECT_EQ(ExtraAuthorities(testCaPem() + "\nnot a certificate\n" + intermediatePem).count(), 2);

    for (const QByteArray& pem :
         {QByteArray(), QByteArray("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}) {
        const ExtraAuthorities none(pem);
        EXPECT_EQ(none.count(), 0);
        EXPECT_FALSE(
            none.vouchFor(QStringLiteral("127.0.0.1"), chainOf(credentials), noTrustedRoot(credentials.certificate)));
    }
}
