#pragma once

// Certificates for the test servers, made with libcrypto when the tests run: a trusted test CA, an
// intermediate CA it signed, a second CA that nobody trusts, and server certificates signed by any.
#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>

namespace kelpa::test {

struct ServerCredentials {
    QSslCertificate certificate;
    QList<QSslCertificate> chain;  // what the server sends after its certificate
    QSslKey privateKey;
};

struct CertificateOrder {
    enum class Issuer {
        testCa,          // the trusted test CA
        intermediateCa,  // an intermediate CA of the trusted one, sent in the chain
        untrustedCa,     // a CA nobody trusts
        // Weaker than TLS accepts, for the strength checks:
        sha1IntermediateCa,  // an intermediate CA of the trusted one whose own certificate is signed with SHA-1
        rsa1024Ca,           // a CA with a 1024-bit RSA key (see weakAuthorityPem())
    };
    QStringList subjectAltNames;  // each an IP address or a DNS name
    Issuer issuer = Issuer::testCa;
    bool expired = false;     // valid until yesterday
    bool sha1Signed = false;  // signed with SHA-1 instead of SHA-256
    const char* extendedKeyUsage = "serverAuth";
};

// A server certificate as ordered, with the chain its server sends (the intermediate CA for a
// certificate it signed, else none).
ServerCredentials issueServerCertificate(const CertificateOrder& order);
// The certificate of the CA with a 1024-bit RSA key, as PEM text, for a test to trust it.
QByteArray weakAuthorityPem();

// A server certificate valid for the given names, signed by a CA made outside the test process (its
// certificate and private key as PEM), such as one a build compiled in.
ServerCredentials issueServerCertificate(const QStringList& subjectAltNames, const QByteArray& caCertificatePem,
                                         const QByteArray& caKeyPem);
// A server certificate valid for the given names, signed by the trusted test CA or the untrusted one.
ServerCredentials issueServerCertificate(const QStringList& subjectAltNames, bool trusted = true);

}  // namespace kelpa::test
