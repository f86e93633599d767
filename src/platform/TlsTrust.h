#pragma once

#include <QSslConfiguration>
#include <QStringList>

namespace kelpa {

// The TLS settings of every HTTPS request: the system's certificate authorities plus the extra ones
// read from the given PEM files. Peer verification is always on; a file that cannot be read or holds
// no certificate adds nothing (requests to servers it would vouch for then fail as untrusted).
QSslConfiguration tlsTrustConfiguration(const QStringList& extraCaFiles);

// The same with settings::extraTrustedCaFile() when that is set.
QSslConfiguration defaultTlsTrustConfiguration();

}  // namespace kelpa
