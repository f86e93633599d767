// The TLS trust of the HTTP session: what its configuration carries and how the extra files are read.
#include "http/TlsTrust.h"

#include "http/ExtraAuthorities.h"

#include "testserver/HttpsTestServer.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kelpa;
using namespace kelpa::test;

// The configuration names no authorities, so Qt keeps looking the system's roots up on demand
// instead of reading its whole store; the extra authority goes to the session's own check.
TEST(TlsTrust, LeavesTheSystemsRootsToTheOnDemandLookup) {
    const TlsTrust trust = tlsTrustConfiguration({testCertificateAuthority().caCertificateFile});

    EXPECT_TRUE(trust.tls.caCertificates().isEmpty());
    // Setting a list, even the same empty one, turns the lookup off, and configurations compare
    // that too.
    QSslConfiguration listed = trust.tls;
    listed.setCaCertificates(trust.tls.caCertificates());
    EXPECT_FALSE(trust.tls == listed);
    EXPECT_EQ(trust.tls.peerVerifyMode(), QSslSocket::VerifyPeer);
    ASSERT_NE(trust.extraAuthorities, nullptr);
    EXPECT_EQ(trust.extraAuthorities->count(), 1);
}

TEST(TlsTrust, ExtraFilesThatCannotBeReadOrHoldNoCertificateAddNothing) {
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const QString notPem = directory.filePath(QStringLiteral("not.pem"));
    QFile file(notPem);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("no certificate here\n") > 0);
    file.close();

    const TlsTrust trust =
        tlsTrustConfiguration({QString(), directory.filePath(QStringLiteral("missing.pem")), notPem});

    ASSERT_NE(trust.extraAuthorities, nullptr);
    EXPECT_EQ(trust.extraAuthorities->count(), 0);
    EXPECT_TRUE(trust.tls.caCertificates().isEmpty());
}
