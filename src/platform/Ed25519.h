#pragma once

#include <QByteArrayView>

namespace kelpa {

// True when `signature` (64 bytes) is a valid Ed25519 signature (RFC 8032) of the exact bytes of
// `message` under the raw 32-byte public key `publicKey`. False for anything else: another key or
// message, bytes of the wrong length, or a key of small order (the public half of no private key).
// Any thread.
bool verifyEd25519(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature);

}  // namespace kelpa
