#include "platform/TlsTrustFiles.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace kelpa {

QString systemAuthoritiesDirectory() {
    return QString::fromLocal8Bit(X509_get_default_cert_dir());
}

QByteArray extraAuthoritiesPem(const QStringList& extraCaFiles) {
    // Read with libcrypto rather than QSslCertificate, so the download path does not load Qt's TLS
    // backend; what counts as a certificate is the same PEM "CERTIFICATE" block.
    QByteArray pem;
    for (const QString& path : extraCaFiles) {
        QFile file(path);
        if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = file.readAll();
        BIO* input = BIO_new_mem_buf(text.constData(), static_cast<int>(text.size()));
        while (X509* certificate = PEM_read_bio_X509(input, nullptr, nullptr, nullptr)) {
            BIO* output = BIO_new(BIO_s_mem());
            if (PEM_write_bio_X509(output, certificate) == 1) {
                char* data = nullptr;
                const long length = BIO_get_mem_data(output, &data);
                pem.append(data, length);
            }
            BIO_free(output);
            X509_free(certificate);
        }
        BIO_free(input);
    }
    return pem;
}

}  // namespace kelpa
