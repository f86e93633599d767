/*
 * Computes a request signature; Qt's hash() takes the message first and the key second, the
 * reverse of this function.
 */
#include "AnalyticsSignature.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

namespace kelpa {

QString hmacSHA256Hex(const QString& key, const QString& message) {
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(message.toUtf8(), key.toUtf8(), QCryptographicHash::Sha256).toHex());
}

}  // namespace kelpa
