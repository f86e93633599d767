#include "FileHasher.h"

#include "platform/Sha512.h"

#include <QByteArray>
#include <QFile>

#include <functional>
#include <memory>

namespace kelpa::FileHasher {

ErrorPtr HashError::unreadable() {
    return std::make_shared<HashError>();
}

const HashError* asHashError(const ErrorPtr& error) {
    return dynamic_cast<const HashError*>(error.get());
}

namespace {

// The digest of everything a reader gives, chunk by chunk; the reader answers a negative count for
// an error.
Result<QString> digestOf(const std::function<qint64(char*, qint64)>& read) {
    Sha512 digest;
    // The buffer is released by its owner on every return below.
    const auto buffer = std::make_unique<char[]>(readBufferSize);
    for (;;) {
        const qint64 count = read(buffer.get(), readBufferSize);
        if (count < 0) return failure(HashError::unreadable());  // no partial digest
        if (count == 0) break;
        if (!digest.update(QByteArrayView(buffer.get(), count))) return failure(HashError::unreadable());
    }
    const QByteArray raw = digest.finish();
    if (raw.isEmpty()) return failure(HashError::unreadable());
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64Encoding));
}

}  // namespace

Result<QString> sha512Base64(const QUrl& file) {
    if (!file.isLocalFile()) return failure(HashError::unreadable());
    // Unbuffered: each read goes straight to the system into our one buffer, no second copy.
    QFile input(file.toLocalFile());
    if (!input.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return failure(HashError::unreadable());
    return digestOf([&input](char* buffer, qint64 size) { return input.read(buffer, size); });
}

}  // namespace kelpa::FileHasher
