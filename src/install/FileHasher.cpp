#include "FileHasher.h"

#include <QByteArray>
#include <QFile>

#include <openssl/evp.h>

#include <memory>

namespace kelpa::FileHasher {
namespace {

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

}  // namespace

ErrorPtr HashError::unreadable() {
    return std::make_shared<HashError>();
}

const HashError* asHashError(const ErrorPtr& error) {
    return dynamic_cast<const HashError*>(error.get());
}

Result<QString> sha512Base64(const QUrl& file) {
    if (!file.isLocalFile()) return failure(HashError::unreadable());
    // Unbuffered: each read goes straight to the system into our one buffer, no second copy.
    QFile input(file.toLocalFile());
    if (!input.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return failure(HashError::unreadable());

    const DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) != 1) {
        return failure(HashError::unreadable());
    }

    // The buffer and the file are released by their owners on every return below.
    const auto buffer = std::make_unique<char[]>(readBufferSize);
    for (;;) {
        const qint64 count = input.read(buffer.get(), readBufferSize);
        if (count < 0) return failure(HashError::unreadable());  // no partial digest
        if (count == 0) break;
        if (EVP_DigestUpdate(context.get(), buffer.get(), static_cast<size_t>(count)) != 1) {
            return failure(HashError::unreadable());
        }
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return failure(HashError::unreadable());
    const QByteArray raw(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length));
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64Encoding));
}

}  // namespace kelpa::FileHasher
