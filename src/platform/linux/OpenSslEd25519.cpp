#include "platform/Ed25519.h"

#include <openssl/evp.h>

#include <QByteArray>

#include <algorithm>
#include <iterator>
#include <memory>

namespace kelpa {
namespace {

constexpr qsizetype publicKeyBytes = 32;
constexpr qsizetype signatureBytes = 64;

const unsigned char* bytesOf(QByteArrayView view) {
    return reinterpret_cast<const unsigned char*>(view.data());
}

// Whether the key encodes a point of small order, which is the public half of no private key: under
// it one signature (R the identity, S = 0) verifies for many messages, under the identity for all.
// Compared without the sign bit of x: the y coordinates of the points of order 1, 2, 4 and 8, and
// p and p + 1, which the decoder reduces to 0 and 1.
bool hasSmallOrder(QByteArrayView publicKey) {
    static constexpr const char* smallOrderY[] = {
        "0100000000000000000000000000000000000000000000000000000000000000",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "0000000000000000000000000000000000000000000000000000000000000000",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    QByteArray y = publicKey.toByteArray();
    y[publicKeyBytes - 1] = static_cast<char>(y[publicKeyBytes - 1] & 0x7f);
    const QByteArray hex = y.toHex();
    return std::any_of(std::begin(smallOrderY), std::end(smallOrderY),
                       [&hex](const char* small) { return hex == small; });
}

}  // namespace

bool verifyEd25519(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature) {
    if (publicKey.size() != publicKeyBytes || signature.size() != signatureBytes) return false;
    if (hasSmallOrder(publicKey)) return false;
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(publicKey),
                                    static_cast<size_t>(publicKey.size())),
        &EVP_PKEY_free);
    if (!key) return false;
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(context.get(), bytesOf(signature), static_cast<size_t>(signature.size()), bytesOf(message),
                            static_cast<size_t>(message.size())) == 1;
}

}  // namespace kelpa
