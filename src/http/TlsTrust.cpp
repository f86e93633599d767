#include "TlsTrust.h"

#include "http/ExtraAuthorities.h"
#include "support/Settings.h"

namespace kelpa {

TlsTrust tlsTrustConfiguration(const QByteArray& extraAuthoritiesPem) {
    TlsTrust trust;
    trust.tls = QSslConfiguration::defaultConfiguration();
    // No setCaCertificates(): it would turn the on-demand lookup of system roots off.
    trust.tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    trust.tls.setProtocol(QSsl::SecureProtocols);
    trust.extraAuthorities = std::make_shared<const ExtraAuthorities>(extraAuthoritiesPem);
    return trust;
}

TlsTrust defaultTlsTrustConfiguration() {
    return tlsTrustConfiguration(settings::extraTrustedAuthorities());
}

}  // namespace kelpa
