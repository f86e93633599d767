/*
 * Generates an Ed25519 key pair with OpenSSL when constructed and signs with it; an OpenSSL
 * failure aborts the process, so callers get no error to check.
 */
#include "testing/TestReleaseKey.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace kelpa::test {

struct TestReleaseKey::Key {
    // Starts null because EVP_PKEY_keygen() allocates the key when handed a null pointer;
    // EVP_PKEY_free() accepts null too.
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

TestReleaseKey::TestReleaseKey() : m_key(std::make_unique<Key>()) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!context || EVP_PKEY_keygen_init(context) != 1 || EVP_PKEY_keygen(context, &m_key->pkey) != 1) std::abort();
    EVP_PKEY_CTX_free(context);
}

// Defined here because unique_ptr needs the complete Key to delete it.
TestReleaseKey::~TestReleaseKey() = default;

QByteArray TestReleaseKey::publicKey() const {
    QByteArray raw(32, '\0');
    size_t length = static_cast<size_t>(raw.size());
    if (EVP_PKEY_get_raw_public_key(m_key->pkey, reinterpret_cast<unsigned char*>(raw.data()), &length) != 1)
        std::abort();
    raw.resize(static_cast<qsizetype>(length));
    return raw;
}

QByteArray TestReleaseKey::sign(const QByteArray& bytes) const {
    QByteArray signature(64, '\0');
    size_t length = static_cast<size_t>(signature.size());
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so the digest argument stays null and the whole message goes
    // through the one-shot call.
    const bool signed_ = context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, m_key->pkey) == 1 &&
                         EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                                        reinterpret_cast<const unsigned char*>(bytes.constData()),
                                        static_cast<size_t>(bytes.size())) == 1;
    EVP_MD_CTX_free(context);
    if (!signed_) std::abort();
    return signature;
}

}  // namespace kelpa::test
