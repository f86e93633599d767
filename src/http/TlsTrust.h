#pragma once

#include <QByteArray>
#include <QSslConfiguration>

#include <memory>

namespace kelpa {

class ExtraAuthorities;

// The TLS trust of every HTTPS request of the HTTP session.
struct TlsTrust {
    // Peer verification on, secure protocols, and no list of authorities: Qt then looks the system's
    // roots up on demand in its hashed directory instead of reading the whole store into every TLS
    // context, which a list of its own would force.
    QSslConfiguration tls;
    // The authorities trusted besides the system's, which the session checks a chain against when the
    // handshake finds no system root for it (ExtraAuthorities.h). Never null; may be empty.
    std::shared_ptr<const ExtraAuthorities> extraAuthorities;
};

// The system's certificate authorities plus the certificates of the given PEM text (empty: none).
TlsTrust tlsTrustConfiguration(const QByteArray& extraAuthoritiesPem);

// The same with the authorities compiled into the program (settings::extraTrustedAuthorities()).
TlsTrust defaultTlsTrustConfiguration();

}  // namespace kelpa
