/*
 * Computes the SHA-512 and the byte count of a file in one pass with OpenSSL's EVP interface,
 * holding one block in memory at a time.
 */
#include "ReleaseDigest.h"

#include <QFile>

#include <openssl/evp.h>

#include <memory>

namespace kelpa::publish {

namespace {

ErrorPtr fileError(const QString& path, const QString& what) {
    return std::make_shared<PlatformError>(QString::fromLatin1(ErrorDomain::posix), 0,
                                           what + QStringLiteral(" '") + path + u'\'');
}

}  // namespace

Result<FileDigest> digestFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return failure(fileError(path, QStringLiteral("Cannot open")));

    // The deleter frees the context on each return path, including a read error inside the loop.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) != 1)
        return failure(fileError(path, QStringLiteral("Cannot start SHA-512 for")));

    // 1 << 20 is 1,048,576 bytes, or 1 MiB. The block can start uninitialized because just the
    // bytes that read() filled are hashed.
    QByteArray block(1 << 20, Qt::Uninitialized);
    qint64 size = 0;
    for (;;) {
        const qint64 read = file.read(block.data(), block.size());
        if (read < 0) return failure(fileError(path, QStringLiteral("Cannot read")));
        if (read == 0) break;
        EVP_DigestUpdate(context.get(), block.constData(), static_cast<size_t>(read));
        // Counts the bytes passed to the hash instead of asking the file for its size, so both
        // results describe the same data.
        size += read;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    // SHA-512 yields 64 bytes, which become 88 Base64 characters.
    const QByteArray raw(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length));
    return FileDigest{QString::fromLatin1(raw.toBase64()), size};
}

}  // namespace kelpa::publish
