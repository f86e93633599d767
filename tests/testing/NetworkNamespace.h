#pragma once

// Network namespaces for tests that need real links and routes: a namespace per role, a veth pair
// between two of them, and a guard that moves the calling thread into one. Everything a fixture
// creates is deleted by its destructor, also when the test fails; names are unique per process, and
// namespaces left behind by crashed test processes are removed when the next fixture is created.
//
// A network namespace is a property of a thread: setns() moves only the calling thread, a socket stays
// in the namespace it was created in, and threads and child processes inherit their creator's.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace kelpa::test {

// Empty when namespace tests can run here (root, and the `ip` tool); otherwise why not, for GTEST_SKIP.
QString networkNamespaceUnavailableReason();

// Skips the calling test, with the reason, where namespaces cannot be made.
#define KELPA_SKIP_WITHOUT_NETWORK_NAMESPACES()                                                  \
    do {                                                                                         \
        const QString kelpaNamespaceReason = ::kelpa::test::networkNamespaceUnavailableReason(); \
        if (!kelpaNamespaceReason.isEmpty()) GTEST_SKIP() << kelpaNamespaceReason.toStdString(); \
    } while (false)

// A named namespace (`ip netns add`), deleted in the destructor.
class NetworkNamespace {
public:
    explicit NetworkNamespace(const QString& role);
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    // Whether the namespace was created; creationError() says why not.
    bool isValid() const { return m_created; }
    const QString& creationError() const { return m_error; }

    const QString& name() const { return m_name; }
    // The namespace file, "/run/netns/" + name, for setns() and servers that enter it.
    QString path() const;

    // Runs `ip -n NAME args...` (bounded); the failure carries the command line and its output.
    // With output, what it printed on success.
    ::testing::AssertionResult ip(const QStringList& args, QByteArray* output = nullptr) const;

private:
    QString m_name;
    QString m_error;
    bool m_created = false;
};

// Moves the calling thread into a namespace for the guard's lifetime and back afterwards.
class EnteredNetworkNamespace {
public:
    explicit EnteredNetworkNamespace(const NetworkNamespace& target);
    ~EnteredNetworkNamespace();
    EnteredNetworkNamespace(const EnteredNetworkNamespace&) = delete;
    EnteredNetworkNamespace& operator=(const EnteredNetworkNamespace&) = delete;

    ::testing::AssertionResult entered() const;

private:
    int m_original = -1;
    QString m_error;
};

// Two namespaces joined by a veth pair: the client's end clientInterface has clientAddress/30 (and
// clientAddress6/64) and a default route via the server's end, serverInterface with serverAddress.
// Both ends and the route are up once setUp() has succeeded. Changes to the links return once the
// client's end shows the new operational state.
class VethNetwork {
public:
    static constexpr auto clientInterface = "veth-client";
    static constexpr auto serverInterface = "veth-server";
    static constexpr auto clientAddress = "10.250.0.1";
    static constexpr auto serverAddress = "10.250.0.2";
    static constexpr auto clientAddress6 = "fd00:250::1";
    static constexpr auto serverAddress6 = "fd00:250::2";

    VethNetwork();

    ::testing::AssertionResult setUp();

    NetworkNamespace& client() { return m_client; }
    NetworkNamespace& server() { return m_server; }

    ::testing::AssertionResult setClientLinkUp(bool up);
    ::testing::AssertionResult setServerLinkUp(bool up);
    ::testing::AssertionResult addDefaultRoute();     // IPv4, via serverAddress
    ::testing::AssertionResult deleteDefaultRoute();  // IPv4
    ::testing::AssertionResult addDefaultRoute6();    // IPv6, via serverAddress6

private:
    ::testing::AssertionResult waitForClientState(bool up);

    NetworkNamespace m_client;
    NetworkNamespace m_server;
};

}  // namespace kelpa::test
