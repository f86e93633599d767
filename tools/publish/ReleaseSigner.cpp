/*
 * Reads Ed25519 keys from PEM files with OpenSSL, signs manifest bytes and exports public keys.
 * readKey serves both entry points: fromPrivateKeyFile accepts just a private key and wraps it in
 * a ReleaseSigner for signatureFile to use, while releasePublicKeyText takes either kind and
 * builds no signer.
 */
#include "ReleaseSigner.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace kelpa::publish {

// Defined here so that the header needs no OpenSSL types.
struct ReleaseSigner::Key {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, &EVP_PKEY_free};
};

namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Failure keyFailure(const QString& what, const QString& path) {
    return failure(
        std::make_shared<PlatformError>(QStringLiteral("Publish"), 1, what + QStringLiteral(" '") + path + u'\''));
}

// Never asks for a pass phrase: an encrypted key simply does not load.
int noPassphrase(char*, int, int, void*) {
    return 0;
}

// The Ed25519 key in the PEM file, private (when it holds one) or public; null when it holds neither.
Pkey readKey(const QString& path, bool privateOnly) {
    // Reads at most 64 KiB. A file that cannot be opened gives empty bytes, so it ends in the same
    // null key as a file without one.
    const QByteArray pem = [&] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.read(64 * 1024) : QByteArray();
    }();
    // Each attempt gets a fresh BIO, because a reader consumes the one it is given. The BIO reads
    // straight from pem, which must outlive it.
    auto readWith = [&](auto reader) {
        const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())), &BIO_free);
        return Pkey(bio ? reader(bio.get(), nullptr, &noPassphrase, nullptr) : nullptr, &EVP_PKEY_free);
    };
    Pkey key = readWith(&PEM_read_bio_PrivateKey);
    if (!key && !privateOnly) key = readWith(&PEM_read_bio_PUBKEY);
    // The PEM readers also accept other key types, such as RSA; those are dropped here.
    if (key && EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) key.reset();
    return key;
}

}  // namespace

ReleaseSigner::ReleaseSigner(std::unique_ptr<Key> key) : m_key(std::move(key)) {}

// Defaulted here, where Key is a complete type, because unique_ptr needs that to delete it.
ReleaseSigner::~ReleaseSigner() = default;

Result<std::shared_ptr<ReleaseSigner>> ReleaseSigner::fromPrivateKeyFile(const QString& path) {
    auto key = std::make_unique<Key>();
    key->pkey = readKey(path, true);
    if (!key->pkey) return keyFailure(QStringLiteral("No unencrypted Ed25519 private key in"), path);
    // make_shared could not reach the private constructor.
    return std::shared_ptr<ReleaseSigner>(new ReleaseSigner(std::move(key)));
}

Result<QByteArray> ReleaseSigner::signatureFile(const QByteArray& manifest) const {
    QByteArray signature(64, '\0');
    size_t length = static_cast<size_t>(signature.size());
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so the digest argument is null and the whole message goes into
    // a single EVP_DigestSign call. length goes in as the buffer's capacity and comes back as the
    // number of bytes written.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key->pkey.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(manifest.constData()),
                       static_cast<size_t>(manifest.size())) != 1 ||
        length != 64) {
        return failure(
            std::make_shared<PlatformError>(QStringLiteral("Publish"), 1, QStringLiteral("Cannot sign the manifest")));
    }
    // 64 bytes become 88 Base64 characters, so the result is 89 bytes with the newline.
    return QByteArray(signature.toBase64() + '\n');
}

Result<QString> releasePublicKeyText(const QString& path) {
    const Pkey key = readKey(path, false);
    QByteArray raw(32, '\0');
    size_t length = static_cast<size_t>(raw.size());
    // A private key yields its public half here too, so both kinds of file give the same 44
    // characters of Base64.
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &length) != 1 ||
        length != 32) {
        return keyFailure(QStringLiteral("No Ed25519 key in"), path);
    }
    return QString::fromLatin1(raw.toBase64());
}

}  // namespace kelpa::publish
