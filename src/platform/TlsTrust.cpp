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

QList<QSslCertificate> extraAuthorities(const QStringList& extraCaFiles) {
    QList<QSslCertificate> extra;
    for (const QString& file : extraCaFiles) {
        if (!file.isEmpty())
            extra += QSslCertificate::fromPath(file, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    }
    return extra;
}

}  // namespace

QSslConfiguration tlsTrustConfiguration(const QStringList& extraCaFiles) {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    const QList<QSslCertificate> extra = extraAuthorities(extraCaFiles);
    // Without extra authorities Qt looks system roots up on demand. Setting a list turns that off,
    // so then the whole system store goes into it too.
    if (!extra.isEmpty()) configuration.setCaCertificates(systemAuthorities() + extra);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    configuration.setProtocol(QSsl::SecureProtocols);
    return configuration;
}

QSslConfiguration defaultTlsTrustConfiguration() {
    const QString& extra = settings::extraTrustedCaFile();
    return tlsTrustConfiguration(extra.isEmpty() ? QStringList{} : QStringList{extra});
}

}  // namespace kelpa
