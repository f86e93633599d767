#include "EnvironmentProxy.h"

#include <QHostAddress>
#include <QNetworkProxy>

namespace kelpa {
namespace {

// An environment variable in lower case, else in upper case.
QByteArray environment(const char* lower, const char* upper) {
    QByteArray value = qgetenv(lower);
    return value.isEmpty() ? qgetenv(upper) : value;
}

QString withoutBrackets(QString host) {
    if (host.startsWith(u'[') && host.endsWith(u']')) host = host.mid(1, host.size() - 2);
    return host;
}

bool entryNames(QString entry, const QString& host) {
    entry = withoutBrackets(entry.trimmed());
    if (entry.isEmpty()) return false;
    const QHostAddress address(host);
    if (!address.isNull()) {
        if (entry.contains(u'/')) {
            const auto subnet = QHostAddress::parseSubnet(entry);
            return subnet.second >= 0 && address.isInSubnet(subnet);
        }
        const QHostAddress listed(entry);
        return !listed.isNull() && listed.isEqual(address, QHostAddress::StrictConversion);
    }
    if (entry.startsWith(u'.')) entry.remove(0, 1);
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

QList<QNetworkProxy> EnvironmentProxyFactory::queryProxy(const QNetworkProxyQuery& query) {
    QUrl target = query.url();
    if (target.isEmpty()) {
        target.setScheme(query.protocolTag());
        target.setHost(query.peerHostName());
    }
    const QUrl proxy(QString::fromLocal8Bit(EnvironmentProxy::fromEnvironment().proxyFor(target)));
    if (proxy.isEmpty()) return {QNetworkProxy::NoProxy};
    QNetworkProxy::ProxyType type = QNetworkProxy::HttpProxy;
    const QString scheme = proxy.scheme();
    if (scheme == QLatin1String("socks5") || scheme == QLatin1String("socks5h")) {
        type = QNetworkProxy::Socks5Proxy;
    } else if (scheme != QLatin1String("http")) {
        // A kind Qt cannot speak (an HTTPS or SOCKS4 proxy): the request must not go around it, so it
        // goes to a proxy at port 0 of loopback, where every connection is refused at once.
        return {QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 0)};
    }
    // 1080 when the port is left out, as libcurl has it.
    QNetworkProxy chosen(type, proxy.host(), static_cast<quint16>(proxy.port(1080)), proxy.userName(QUrl::FullyDecoded),
                         proxy.password(QUrl::FullyDecoded));
    // socks5: names are looked up here; socks5h: by the proxy.
    if (scheme == QLatin1String("socks5")) {
        chosen.setCapabilities(chosen.capabilities() & ~QNetworkProxy::HostNameLookupCapability);
    }
    return {chosen};
}

}  // namespace kelpa
