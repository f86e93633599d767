#pragma once

#include "support/Result.h"

#include <QByteArray>
#include <QList>

namespace kelpa {

// The body of "latest-mac.yml.sig": one line, the standard Base64 of the 64-byte Ed25519 signature
// over the manifest's exact bytes.
//
// Succeeds when one of the raw 32-byte Ed25519 public keys verifies the signature over the manifest
// bytes. Fails with ReleaseSignatureError: malformed when the body is not exactly 88 characters of
// standard Base64 of 64 bytes (one line end after them is allowed), unverified when no key verifies
// it. Pure computation; callable from any thread.
Result<void> verifyReleaseSignature(const QByteArray& manifest, const QByteArray& signatureFile,
                                    const QList<QByteArray>& publicKeys);

}  // namespace kelpa
