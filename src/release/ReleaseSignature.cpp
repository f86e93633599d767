/*
 * Checks a detached signature in two steps: its text is decoded strictly to raw bytes, then tried
 * against the keys in turn until one verifies the manifest.
 */
#include "ReleaseSignature.h"

#include "flow/ReleaseSignatureError.h"
#include "platform/Ed25519.h"

#include <memory>

namespace kelpa {
namespace {

constexpr qsizetype signatureBytes = 64;
// 64 bytes are 21 groups of three and one byte over, so 22 groups of four characters, the last
// ending in "==".
constexpr qsizetype signatureTextLength = 88;

Failure signatureFailure(ReleaseSignatureError::Check check) {
    return failure(std::make_shared<ReleaseSignatureError>(check));
}

// The 64 signature bytes, or empty when the text is not their canonical Base64.
QByteArray decodeSignature(QByteArray text) {
    // "\r\n" is tested first, since it also ends in '\n' and would otherwise leave a '\r' behind.
    if (text.endsWith("\r\n"))
        text.chop(2);
    else if (text.endsWith('\n'))
        text.chop(1);
    if (text.size() != signatureTextLength) return {};
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    // The length alone does not settle the size: 88 characters with one "=" or none decode to 65
    // or 66 bytes.
    if (!decoded || decoded.decoded.size() != signatureBytes) return {};
    // One text per signature: no stray bits in the last character.
    if (decoded.decoded.toBase64() != text) return {};
    return decoded.decoded;
}

}  // namespace

Result<void> verifyReleaseSignature(const QByteArray& manifest, const QByteArray& signatureFile,
                                    const QList<QByteArray>& publicKeys) {
    const QByteArray signature = decodeSignature(signatureFile);
    if (signature.isEmpty()) return signatureFailure(ReleaseSignatureError::Check::malformed);
    // With an empty key list the loop does nothing and the result is unverified, not success.
    for (const QByteArray& key : publicKeys)
        if (verifyEd25519(key, manifest, signature)) return {};
    return signatureFailure(ReleaseSignatureError::Check::unverified);
}

}  // namespace kelpa
