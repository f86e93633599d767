#pragma once

// Certificates for the test servers, made with libcrypto when the tests run: a trusted test CA, a
// second CA that nobody trusts, and server certificates signed by either.
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>

namespace kelpa::test {

struct ServerCredentials {
    QSslCertificate certificate;
    QSslKey privateKey;
};

// A server certificate valid for the given names: each entry is an IP address or a DNS name.
// Signed by the trusted test CA, or by the untrusted one.
ServerCredentials issueServerCertificate(const QStringList& subjectAltNames, bool trusted = true);

}  // namespace kelpa::test
