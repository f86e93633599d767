/*
 * Verifies a signature with OpenSSL's one-shot digest-verify calls, reached through the object
 * cryptoLibrary() returns; a missing library, a rejected key or a failed setup all end as false,
 * just like a bad signature.
 */
#include "platform/Ed25519.h"

#include "platform/CryptoLibrary.h"

#include <memory>

namespace kelpa {
namespace {

constexpr qsizetype publicKeyBytes = 32;
constexpr qsizetype signatureBytes = 64;

const unsigned char* bytesOf(QByteArrayView view) {
    return reinterpret_cast<const unsigned char*>(view.data());
}

}  // namespace

bool verifyEd25519(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature) {
    if (publicKey.size() != publicKeyBytes || signature.size() != signatureBytes) return false;
    const CryptoLibrary* crypto = cryptoLibrary();
    if (!crypto) return false;
    const std::unique_ptr<EVP_PKEY, decltype(crypto->EVP_PKEY_free)> key(
        crypto->EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(publicKey),
                                            static_cast<size_t>(publicKey.size())),
        crypto->EVP_PKEY_free);
    if (!key) return false;
    const std::unique_ptr<EVP_MD_CTX, decltype(crypto->EVP_MD_CTX_free)> context(crypto->EVP_MD_CTX_new(),
                                                                                 crypto->EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own hashing, and OpenSSL refuses a
    // separately named digest for it.
    if (!context || crypto->EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // A mismatch gives 0 and other errors may give a negative value, which would convert to true,
    // so only 1 counts.
    return crypto->EVP_DigestVerify(context.get(), bytesOf(signature), static_cast<size_t>(signature.size()),
                                    bytesOf(message), static_cast<size_t>(message.size())) == 1;
}

}  // namespace kelpa
