#include "TlsTrustFiles.h"

#include "platform/CryptoLibrary.h"

#include <QFile>

namespace kelpa {

// Both are empty without libcrypto (libcurl, which they are for, cannot be loaded then either).
QString systemAuthoritiesDirectory() {
    const CryptoLibrary* crypto = cryptoLibrary();
    return crypto ? QString::fromLocal8Bit(crypto->X509_get_default_cert_dir()) : QString();
}

QByteArray extraAuthoritiesPem(const QStringList& extraCaFiles) {
    // Read with libcrypto rather than QSslCertificate, so the download path does not load Qt's TLS
    // backend; what counts as a certificate is the same PEM "CERTIFICATE" block.
    QByteArray pem;
    const CryptoLibrary* crypto = cryptoLibrary();
    if (!crypto) return pem;
    for (const QString& path : extraCaFiles) {
        QFile file(path);
        if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = file.readAll();
        BIO* input = crypto->BIO_new_mem_buf(text.constData(), static_cast<int>(text.size()));
        while (X509* certificate = crypto->PEM_read_bio_X509(input, nullptr, nullptr, nullptr)) {
            BIO* output = crypto->BIO_new(crypto->BIO_s_mem());
            if (crypto->PEM_write_bio_X509(output, certificate) == 1) {
                char* data = nullptr;
                const long length = crypto->BIO_ctrl(output, BIO_CTRL_INFO, 0, &data);  // BIO_get_mem_data
                pem.append(data, length);
            }
            crypto->BIO_free(output);
            crypto->X509_free(certificate);
        }
        crypto->BIO_free(input);
    }
    return pem;
}

}  // namespace kelpa
