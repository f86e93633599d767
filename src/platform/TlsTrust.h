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

// The same trust for a TLS library outside Qt (the download session): the system's authorities as
// the hashed directory in which roots are looked up on demand, as Qt does, and the certificates of
// the extra PEM files that could be read, as one PEM text (empty when there are none).
QString systemAuthoritiesDirectory();
QByteArray extraAuthoritiesPem(const QStringList& extraCaFiles);

}  // namespace kelpa
