/*
 * Returns OpenSSL's built-in certificate directory, ignoring the SSL_CERT_DIR environment
 * variable.
 */
#include "platform/TlsTrustFiles.h"

#include <openssl/x509.h>

namespace kelpa {

QString systemAuthoritiesDirectory() {
    return QString::fromLocal8Bit(X509_get_default_cert_dir());
}

}  // namespace kelpa
