/*
 * Chooses the proxy for a URL from three environment values captured once by fromEnvironment().
 * proxyFor() consults the exclusion list first, through reachedDirectly(), and picks a proxy only
 * when no entry matches. Each entry is tested either as an address or network, or as a domain
 * name, depending on what the host is.
 */
#include "EnvironmentProxy.h"

#include <arpa/inet.h>

#include <array>
#include <optional>

namespace kelpa {
namespace {

// An environment variable in lower case, else in upper case.
QByteArray environment(const char* lower, const char* upper) {
    // A lower-case variable that is set but empty counts as unset, so the upper-case one still
    // applies.
    QByteArray value = qgetenv(lower);
    return value.isEmpty() ? qgetenv(upper) : value;
}

QString withoutBrackets(QString host) {
    if (host.startsWith(u'[') && host.endsWith(u']')) host = host.mid(1, host.size() - 2);
    return host;
}

// An IPv4 or IPv6 address in its binary form.
struct Address {
    std::array<unsigned char, 16> bytes{};
    int length = 0;  // 4 or 16
    bool operator==(const Address&) const = default;
};

std::optional<Address> parseAddress(const QString& text) {
    const QByteArray latin = text.toLatin1();
    Address address;
    if (::inet_pton(AF_INET, latin.constData(), address.bytes.data()) == 1) {
        address.length = 4;
    } else if (::inet_pton(AF_INET6, latin.constData(), address.bytes.data()) == 1) {
        address.length = 16;
    } else {
        return std::nullopt;
    }
    return address;
}

// Whether the address is in the network given as "address/bits" (an IPv4 network never holds an
// IPv6 address, nor the other way round).
bool inNetwork(const Address& address, const QString& network) {
    const qsizetype slash = network.indexOf(u'/');
    const std::optional<Address> base = parseAddress(network.left(slash));
    bool numeric = false;
    const int bits = network.mid(slash + 1).toInt(&numeric);
    // The upper bound keeps the loop inside the address's own bytes; 0 bits is allowed and matches
    // every address of the same family.
    if (!base || !numeric || base->length != address.length || bits < 0 || bits > address.length * 8) return false;
    for (int bit = 0; bit < bits; ++bit) {
        const unsigned mask = 0x80u >> (bit % 8);
        if ((address.bytes[bit / 8] & mask) != (base->bytes[bit / 8] & mask)) return false;
    }
    return true;
}

bool entryNames(QString entry, const QString& host) {
    entry = withoutBrackets(entry.trimmed());
    if (entry.isEmpty()) return false;
    if (const std::optional<Address> address = parseAddress(host)) {
        if (entry.contains(u'/')) return inNetwork(*address, entry);
        // An entry that is a name parses to none, which never equals an address, so numeric hosts
        // are not matched by suffix.
        return parseAddress(entry) == address;
    }
    if (entry.startsWith(u'.')) entry.remove(0, 1);
    // The dot put before the suffix makes "example.com" cover "a.example.com" but not
    // "notexample.com".
    return host.compare(entry, Qt::CaseInsensitive) == 0 || host.endsWith(u'.' + entry, Qt::CaseInsensitive);
}

}  // namespace

EnvironmentProxy EnvironmentProxy::fromEnvironment() {
    return {environment("https_proxy", "HTTPS_PROXY"), environment("http_proxy", "HTTP_PROXY"),
            environment("no_proxy", "NO_PROXY")};
}

bool EnvironmentProxy::reachedDirectly(const QString& hostName) const {
    const QString host = withoutBrackets(hostName);
    const QStringList entries = QString::fromLocal8Bit(noProxy).split(u',', Qt::SkipEmptyParts);
    if (entries.size() == 1 && entries.first().trimmed() == QLatin1String("*")) return true;
    for (const QString& entry : entries) {
        if (entryNames(entry, host)) return true;
    }
    return false;
}

QByteArray EnvironmentProxy::proxyFor(const QUrl& url) const {
    if (reachedDirectly(url.host())) return {};
    QByteArray proxy = url.scheme() == QLatin1String("https") && !httpsProxy.isEmpty() ? httpsProxy : httpProxy;
    proxy = proxy.trimmed();
    if (!proxy.isEmpty() && !proxy.contains("://")) proxy.prepend("http://");
    return proxy;
}

}  // namespace kelpa
