/*
 * Checks a detached Ed25519 signature over a release manifest against a list of accepted public
 * keys. The signature text is first decoded strictly into raw bytes, then the keys are tried in
 * order until one verifies. Nothing is kept between calls. A key that cannot be used counts as one
 * that does not verify, so it ends in the unverified failure and not in one of its own.
 */
#include "ReleaseSignature.h"

#include "flow/ReleaseSignatureError.h"

#include <openssl/evp.h>

#include <memory>

namespace kelpa {
namespace {

constexpr qsizetype signatureBytes = 64;
// 64 bytes are 21 groups of three, giving 84 characters, and one byte left over, giving two
// characters and "==": 88.
constexpr qsizetype signatureTextLength = 88;
constexpr qsizetype publicKeyBytes = 32;

Failure signatureFailure(ReleaseSignatureError::Check check) {
    return failure(std::make_shared<ReleaseSignatureError>(check));
}

// The 64 signature bytes, or empty when the text is not their canonical Base64.
QByteArray decodeSignature(QByteArray text) {
    // The two-character line end is tested first, because it also ends in a newline: chopping one
    // character would leave the carriage return and a length of 89.
    if (text.endsWith("\r\n"))
        text.chop(2);
    else if (text.endsWith('\n'))
        text.chop(1);
    if (text.size() != signatureTextLength) return {};
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    // The length of the text does not settle the length of the bytes: 88 characters with one "="
    // decode to 65 bytes, with none to 66.
    if (!decoded || decoded.decoded.size() != signatureBytes) return {};
    // One text per signature: no stray bits in the last character.
    if (decoded.decoded.toBase64() != text) return {};
    return decoded.decoded;
}

bool verifiesWith(const QByteArray& publicKey, const QByteArray& signature, const QByteArray& manifest) {
    if (publicKey.size() != publicKeyBytes) return false;
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(publicKey.constData()),
                                    static_cast<size_t>(publicKey.size())),
        &EVP_PKEY_free);
    if (!key) return false;
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own hashing; it also takes the
    // message in one call, so there is no update step.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                            static_cast<size_t>(signature.size()),
                            reinterpret_cast<const unsigned char*>(manifest.constData()),
                            static_cast<size_t>(manifest.size())) == 1;
}

}  // namespace

Result<void> verifyReleaseSignature(const QByteArray& manifest, const QByteArray& signatureFile,
                                    const QList<QByteArray>& publicKeys) {
    const QByteArray signature = decodeSignature(signatureFile);
    if (signature.isEmpty()) return signatureFailure(ReleaseSignatureError::Check::malformed);
    // With an empty key list the loop does not run and the result is unverified.
    for (const QByteArray& key : publicKeys)
        if (verifiesWith(key, signature, manifest)) return {};
    return signatureFailure(ReleaseSignatureError::Check::unverified);
}

}  // namespace kelpa
