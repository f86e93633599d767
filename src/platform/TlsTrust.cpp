#include "TlsTrust.h"

#include "support/Settings.h"

#include <QSslCertificate>

namespace kelpa {
namespace {

// Reading the system store takes a good tenth of a second; it is read once per process.
const QList<QSslCertificate>& systemAuthorities() {
    static const QList<QSslCertificate> authorities = QSslConfiguration::systemCaCertificates();
    return authorities;
}

}  // namespace

QSslConfiguration tlsTrustConfiguration(const QStringList& extraCaFiles) {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> authorities = systemAuthorities();
    for (const QString& file : extraCaFiles) {
        if (!file.isEmpty()) authorities += QSslCertificate::fromPath(file, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    }
    // Setting the list turns off Qt's on-demand loading of system roots, hence the system ones above.
    configuration.setCaCertificates(authorities);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    configuration.setProtocol(QSsl::SecureProtocols);
    return configuration;
}

QSslConfiguration defaultTlsTrustConfiguration() {
    const QString& extra = settings::extraTrustedCaFile();
    return tlsTrustConfiguration(extra.isEmpty() ? QStringList{} : QStringList{extra});
}

}  // namespace kelpa
