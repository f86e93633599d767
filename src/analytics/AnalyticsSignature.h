#pragma once

#include <QString>

namespace kelpa {

// HMAC-SHA256 with the key text's UTF-8 bytes as the key (a hexadecimal key is not decoded) and the
// message text's UTF-8 bytes as the message, as 64 lower-case hexadecimal digits. Any thread.
QString hmacSHA256Hex(const QString& key, const QString& message);

}  // namespace kelpa
