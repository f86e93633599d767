/*
 * Computes a keyed SHA-256 digest of a text in one OpenSSL call and returns it as hexadecimal
 * text.
 */
#include "AnalyticsSignature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <QByteArray>

namespace kelpa {

QString hmacSHA256Hex(const QString& key, const QString& message) {
    const QByteArray keyBytes = key.toUtf8();
    const QByteArray messageBytes = message.toUtf8();
    // Sized for the largest digest OpenSSL supports; length reports the bytes used, 32 for
    // SHA-256, giving 64 digits.
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), keyBytes.constData(), static_cast<int>(keyBytes.size()),
         reinterpret_cast<const unsigned char*>(messageBytes.constData()), static_cast<size_t>(messageBytes.size()),
         mac, &length);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(mac), static_cast<qsizetype>(length)).toHex());
}

}  // namespace kelpa
