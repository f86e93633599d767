#pragma once

// A tunnelling HTTP proxy on loopback for tests: answers each CONNECT with 200 and then carries the
// bytes both ways, or refuses it with a 407; records every target it was asked for. It runs on its
// own thread.
#include <QByteArray>
#include <QList>

#include <memory>
#include <utility>
#include <vector>

namespace kelpa::test {

class ConnectProxy {
public:
    struct Options {
        bool demandAuthentication = false;  // answer every CONNECT with 407 and this body
        QByteArray refusalBody = "proxy authentication required";
    };

    ConnectProxy();
    explicit ConnectProxy(Options options);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    quint16 port() const;
    // "http://127.0.0.1:PORT", for the proxy variables.
    QByteArray url() const;
    // The "host:port" of each CONNECT so far, in order. Thread-safe.
    QList<QByteArray> targets() const;

private:
    class Impl;
    std::unique_ptr<Impl> d;
};

// Sets the proxy variables a test names, clears the other proxy variables while it lives, and
// clears them all again when it ends.
class ProxyVariables {
public:
    explicit ProxyVariables(std::vector<std::pair<const char*, QByteArray>> values = {});
    ~ProxyVariables();
    ProxyVariables(const ProxyVariables&) = delete;
    ProxyVariables& operator=(const ProxyVariables&) = delete;
};

}  // namespace kelpa::test
