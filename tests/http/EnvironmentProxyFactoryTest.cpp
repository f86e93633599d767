// What Qt's network access is told for each kind of proxy the environment names.
#include "http/EnvironmentProxyFactory.h"

#include <QNetworkProxy>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace kelpa;

namespace {

// The proxy variables cleared, then set as a test says, and cleared again when it ends.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(std::vector<std::pair<const char*, QByteArray>> values) {
        clear();
        for (const auto& [name, value] : values) qputenv(name, value);
    }
    ~ProxyEnvironment() { clear(); }
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

private:
    static void clear() {
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"})
            qunsetenv(name);
    }
};

// Qt speaks HTTP and SOCKS5 proxies. Under socks5 names are looked up here and under socks5h by the
// proxy; a kind Qt cannot speak is never gone around: the request goes to a port where every
// connection is refused.
TEST(EnvironmentProxyFactory, GivesQtTheProxyItCanSpeakAndNeverGoesAroundOne) {
    struct Case {
        const char* name;
        QByteArray httpsProxy;
        QNetworkProxy::ProxyType type;
        const char* host;
        quint16 port;
        int proxyLooksNamesUp;  // 1 or 0; -1: either
        const char* user = "";
        const char* password = "";
    };
    using Type = QNetworkProxy::ProxyType;
    const std::vector<Case> cases = {
        {"http", "http://p.example:3128", Type::HttpProxy, "p.example", 3128, -1},
        {"no scheme: http", "p.example:3128", Type::HttpProxy, "p.example", 3128, -1},
        {"no port: 1080", "http://p.example", Type::HttpProxy, "p.example", 1080, -1},
        {"credentials, decoded", "http://m%25e:p%40s%25s%3A@p.example:3128", Type::HttpProxy, "p.example", 3128, -1,
         "m%e", "p@s%s:"},
        {"socks5: names looked up here", "socks5://s.example:1081", Type::Socks5Proxy, "s.example", 1081, 0},
        {"socks5h: names looked up by the proxy", "socks5h://s.example", Type::Socks5Proxy, "s.example", 1080, 1},
        {"an HTTPS proxy", "https://p.example:443", Type::HttpProxy, "127.0.0.1", 0, -1},
        {"socks4", "socks4://s.example:1080", Type::HttpProxy, "127.0.0.1", 0, -1},
        {"socks4a", "socks4a://s.example:1080", Type::HttpProxy, "127.0.0.1", 0, -1},
        {"an unknown scheme", "ftp://p.example:21", Type::HttpProxy, "127.0.0.1", 0, -1},
    };
    EnvironmentProxyFactory factory;
    // A request names its URL; a connection may name only its peer and protocol.
    const QNetworkProxyQuery queries[] = {
        QNetworkProxyQuery(QUrl(QStringLiteral("https://h.example/x"))),
        QNetworkProxyQuery(QStringLiteral("h.example"), 443, QStringLiteral("https"))};
    for (const Case& c : cases) {
        const ProxyEnvironment environment({{"https_proxy", c.httpsProxy}});
        for (const QNetworkProxyQuery& query : queries) {
            SCOPED_TRACE(std::string(c.name) + (query.url().isEmpty() ? ", by peer" : ", by URL"));
            const QList<QNetworkProxy> proxies = factory.queryProxy(query);
            ASSERT_EQ(proxies.size(), 1);
            const QNetworkProxy& proxy = proxies.first();
            EXPECT_EQ(proxy.type(), c.type);
            EXPECT_EQ(proxy.hostName(), QLatin1String(c.host));
            EXPECT_EQ(proxy.port(), c.port);
            EXPECT_EQ(proxy.user(), QLatin1String(c.user));
            EXPECT_EQ(proxy.password(), QLatin1String(c.password));
            if (c.proxyLooksNamesUp >= 0) {
                EXPECT_EQ(proxy.capabilities().testFlag(QNetworkProxy::HostNameLookupCapability),
                          c.proxyLooksNamesUp == 1);
            }
        }
    }
}

// Direct where no_proxy names the host or nothing is set, for either kind of query; an http URL takes
// http_proxy.
TEST(EnvironmentProxyFactory, GoesDirectlyWhereTheRuleSays) {
    EnvironmentProxyFactory factory;
    const auto only = [&](const QNetworkProxyQuery& query) {
        const QList<QNetworkProxy> proxies = factory.queryProxy(query);
        return proxies.size() == 1 ? proxies.first() : QNetworkProxy(QNetworkProxy::DefaultProxy);
    };
    const QNetworkProxyQuery byUrl(QUrl(QStringLiteral("https://h.example/x")));
    const QNetworkProxyQuery byPeer(QStringLiteral("h.example"), 443, QStringLiteral("https"));
    {
        const ProxyEnvironment environment({});
        EXPECT_EQ(only(byUrl).type(), QNetworkProxy::NoProxy);
        EXPECT_EQ(only(byPeer).type(), QNetworkProxy::NoProxy);
    }
    {
        const ProxyEnvironment environment({{"https_proxy", "http://p.example:3128"}, {"no_proxy", "example"}});
        EXPECT_EQ(only(byUrl).type(), QNetworkProxy::NoProxy);
        EXPECT_EQ(only(byPeer).type(), QNetworkProxy::NoProxy);
    }
    {
        const ProxyEnvironment environment({{"https_proxy", "http://secure:1"}, {"http_proxy", "http://plain:2"}});
        EXPECT_EQ(only(QNetworkProxyQuery(QUrl(QStringLiteral("http://h.example/x")))).hostName(),
                  QStringLiteral("plain"));
        EXPECT_EQ(only(QNetworkProxyQuery(QStringLiteral("h.example"), 80, QStringLiteral("http"))).hostName(),
                  QStringLiteral("plain"));
    }
}

}  // namespace
