#pragma once

#include <QSslConfiguration>
#include <QStringList>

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

// The system's certificate authorities plus the extra ones read from the given PEM files, each read
// once, here. A file that cannot be read or holds no certificate adds nothing (requests to servers it
// would vouch for then fail as untrusted).
TlsTrust tlsTrustConfiguration(const QStringList& extraCaFiles);

// The same with settings::extraTrustedCaFile() when that is set.
TlsTrust defaultTlsTrustConfiguration();

}  // namespace kelpa
