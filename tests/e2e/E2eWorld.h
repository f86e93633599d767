#pragma once

// The network an end-to-end case runs in: the installer's namespace and the servers' namespace
// joined by a veth pair, the release host and the collection host resolved by name inside the
// installer's namespace (its own /etc/hosts), and the certificates both servers present.
#include "testing/NetworkNamespace.h"
#include "testserver/TestCertificates.h"

#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kelpa::e2e {

inline constexpr auto releaseHost = "releases.kelpa.test";
inline constexpr auto analyticsHost = "collect.kelpa.test";
inline constexpr auto releaseAddress = "10.250.0.2";    // the servers' end of the veth pair
inline constexpr auto analyticsAddress = "10.250.1.2";  // a second address on that end

class E2eWorld {
public:
    E2eWorld();
    ~E2eWorld();
    E2eWorld(const E2eWorld&) = delete;
    E2eWorld& operator=(const E2eWorld&) = delete;

    ::testing::AssertionResult setUp();

    test::NetworkNamespace& installerNamespace() { return m_network.client(); }
    test::NetworkNamespace& serverNamespace() { return m_network.server(); }
    // Takes the installer's link down or brings it back with its default route, as the machine's
    // network configuration would (the kernel drops the route with the link).
    ::testing::AssertionResult setLinkUp(bool up);

    // PEM files of the servers' certificate (both host names) and key.
    QString certificateFile() const { return m_files.filePath(QStringLiteral("server.pem")); }
    QString privateKeyFile() const { return m_files.filePath(QStringLiteral("server.key")); }
    // The same certificate and key, for a server of the test's own; signed by the CA the installer
    // under test was built to trust.
    const test::ServerCredentials& serverCredentials() const { return m_credentials; }

    // The command line that runs a program inside a namespace, with that namespace's /etc/hosts.
    static QStringList inNamespace(const test::NetworkNamespace& ns, const QStringList& command);

private:
    test::VethNetwork m_network;
    QTemporaryDir m_files;
    QString m_etcFolder;
    test::ServerCredentials m_credentials;
};

// Runs a command to its end, bounded; the failure carries the command line and what it printed.
::testing::AssertionResult runCommand(const QStringList& command, QByteArray* output = nullptr, int timeoutMs = 30000);

}  // namespace kelpa::e2e
