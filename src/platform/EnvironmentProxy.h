#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace kelpa {

// The one proxy rule of every session (manifest, analytics, archive), from the environment:
// https_proxy (else HTTPS_PROXY) for https URLs, falling back to http_proxy (else HTTP_PROXY); a
// direct connection to the hosts no_proxy (else NO_PROXY) names. No other variable counts.
//
// no_proxy is a comma-separated list: "*" alone names every host; a name names itself and every
// name under it (a leading dot changes nothing); an address names itself, and address/bits the
// addresses of that network. Names compare without regard to case. This is how libcurl reads the
// same list, which it applies to the redirects it follows.
struct EnvironmentProxy {
    QByteArray httpsProxy;  // as set, may be empty
    QByteArray httpProxy;
    QByteArray noProxy;

    // The variables as they are now.
    static EnvironmentProxy fromEnvironment();

    // The proxy URL for a request to url (a proxy named without a scheme is an HTTP proxy), or empty
    // for a direct connection.
    QByteArray proxyFor(const QUrl& url) const;
    // Whether no_proxy names the host (a name or an address, IPv6 without brackets or with).
    bool reachedDirectly(const QString& host) const;
};

}  // namespace kelpa
