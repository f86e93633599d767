#include "TlsTrust.h"

#include "http/ExtraAuthorities.h"
#include "platform/TlsTrustFiles.h"
#include "support/Settings.h"

namespace kelpa {

TlsTrust tlsTrustConfiguration(const QStringList& extraCaFiles) {
    TlsTrust trust;
    trust.tls = QSslConfiguration::defaultConfiguration();
    // No setCaCertificates(): it would turn the on-demand lookup of system roots off.
    trust.tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    trust.tls.setProtocol(QSsl::SecureProtocols);
    trust.extraAuthorities = std::make_shared<const ExtraAuthorities>(extraAuthoritiesPem(extraCaFiles));
    return trust;
}

TlsTrust defaultTlsTrustConfiguration() {
    const QString& extra = settings::extraTrustedCaFile();
    return tlsTrustConfiguration(extra.isEmpty() ? QStringList{} : QStringList{extra});
}

}  // namespace kelpa
