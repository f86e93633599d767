// The proxy rule every session follows, as a table of environments and URLs.
#include "platform/EnvironmentProxy.h"

#include <gtest/gtest.h>

using namespace kelpa;

namespace {

// Checks the proxy choice in two steps: first the rule itself, on settings given directly in a
// table, then the reading of those settings from the process environment. The rule takes a URL,
// tries the no_proxy list against its host and otherwise picks a proxy by scheme; an empty result
// means a direct connection. The second test changes real environment variables, so it clears them
// before and after reading.
TEST(EnvironmentProxy, ChoosesTheProxyBySchemeAndNoProxy) {
    struct Case {
        const char* name;
        EnvironmentProxy environment;
        const char* url;
        QByteArray expected;  // empty: direct
    };
    // The two proxies differ so that a result shows which setting it came from. The braces below
    // give the https proxy, the http proxy and the no_proxy list, in that order.
    const QByteArray s = "http://secure:3128";
    const QByteArray p = "http://plain:3128";
    const std::vector<Case> cases = {
        {"nothing set", {}, "https://h.example/x", ""},
        {"https_proxy for https", {s, p, ""}, "https://h.example/x", s},
        {"http_proxy for http", {s, p, ""}, "http://h.example/x", p},
        {"http_proxy when https_proxy is unset", {"", p, ""}, "https://h.example/x", p},
        {"no scheme: an HTTP proxy", {"secure:3128", "", ""}, "https://h.example/x", "http://secure:3128"},
        {"socks5 kept", {"socks5://s:1080", "", ""}, "https://h.example/x", "socks5://s:1080"},
        {"no_proxy names the host", {s, p, "h.example"}, "https://h.example/x", ""},
        {"no_proxy names a parent", {s, p, "example"}, "https://a.h.example/x", ""},
        {"a leading dot changes nothing", {s, p, ".h.example"}, "https://h.example/x", ""},
        {"a suffix that is not a parent", {s, p, "example"}, "https://badexample/x", s},
        {"case does not matter", {s, p, "H.Example"}, "https://h.EXAMPLE/x", ""},
        {"one of a list, with blanks", {s, p, "other, h.example ,x"}, "https://h.example/x", ""},
        {"star alone: everything", {s, p, "*"}, "https://h.example/x", ""},
        {"star in a list is a name", {s, p, "*,other"}, "https://h.example/x", s},
        {"an address", {s, p, "127.0.0.1"}, "https://127.0.0.1:8443/x", ""},
        {"another address", {s, p, "127.0.0.2"}, "https://127.0.0.1:8443/x", s},
        {"an address in a network", {s, p, "10.0.0.0/8"}, "https://10.1.2.3/x", ""},
        {"an address outside it", {s, p, "10.0.0.0/8"}, "https://11.1.2.3/x", s},
        {"a network whose bits end inside a byte", {s, p, "10.16.0.0/12"}, "https://10.31.255.1/x", ""},
        {"the address past that network", {s, p, "10.16.0.0/12"}, "https://10.32.0.1/x", s},
        {"more bits than an address has", {s, p, "10.0.0.0/33"}, "https://10.0.0.1/x", s},
        {"an IPv4 network holds no IPv6 address", {s, p, "0.0.0.0/0"}, "https://[::ffff:10.0.0.1]/x", s},
        {"IPv6 with or without brackets", {s, p, "[::1]"}, "https://[::1]:8443/x", ""},
        {"IPv6 network", {s, p, "fd00::/8"}, "https://[fd12::1]/x", ""},
        {"a name does not name an address", {s, p, "localhost"}, "https://127.0.0.1/x", s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.environment.proxyFor(QUrl(QString::fromLatin1(c.url))), c.expected) << c.name;
    }
}

TEST(EnvironmentProxy, ReadsLowerCaseFirstAndNothingElse) {
    const char* names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                           "no_proxy",    "NO_PROXY",    "all_proxy",  "ALL_PROXY"};
    // Variables inherited from the shell that runs the tests would otherwise change the outcome.
    for (const char* name : names) qunsetenv(name);
    // Only the https variable is set in both spellings, which shows that lower case wins; the next
    // two exist in upper case alone and show the fallback to it.
    qputenv("HTTPS_PROXY", "upper");
    qputenv("https_proxy", "lower");
    qputenv("HTTP_PROXY", "plain");
    qputenv("NO_PROXY", "direct");
    // This value must turn up in none of the three fields read below.
    qputenv("all_proxy", "never");
    const EnvironmentProxy read = EnvironmentProxy::fromEnvironment();
    // The values already read must outlast the variables. Clearing them here also gives the last
    // expectation an empty environment, and later tests in this process too.
    for (const char* name : names) qunsetenv(name);
    EXPECT_EQ(read.httpsProxy, "lower");
    EXPECT_EQ(read.httpProxy, "plain");
    EXPECT_EQ(read.noProxy, "direct");
    EXPECT_EQ(EnvironmentProxy::fromEnvironment().proxyFor(QUrl(QStringLiteral("https://h/"))), "");
}

}  // namespace
