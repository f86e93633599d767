#include "EnvironmentProxyFactory.h"

#include <QNetworkProxy>

namespace kelpa {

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
