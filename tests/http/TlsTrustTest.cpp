// The TLS trust of the HTTP session: what its configuration carries and how the extra authorities are read.
#include "http/TlsTrust.h"

#include "http/ExtraAuthorities.h"

#include "testserver/HttpsTestServer.h"

#include <gtest/gtest.h>

using namespace kelpa;
using namespace kelpa::test;

// The configuration names no authorities, so Qt keeps looking the system's roots up on demand
// instead of reading its whole store; the extra authority goes to the session's own check.
TEST(TlsTrust, LeavesTheSystemsRootsToTheOnDemandLookup) {
    const TlsTrust trust = tlsTrustConfiguration(testCertificateAuthority().caCertificatePem);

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

TEST(TlsTrust, TextWithoutACertificateAddsNothing) {
    for (const QByteArray& pem : {QByteArray(), QByteArray("no certificate here\n")}) {
        const TlsTrust trust = tlsTrustConfiguration(pem);
        ASSERT_NE(trust.extraAuthorities, nullptr);
        EXPECT_EQ(trust.extraAuthorities->count(), 0);
        EXPECT_TRUE(trust.tls.caCertificates().isEmpty());
    }
}
