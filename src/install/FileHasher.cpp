#include "FileHasher.h"

#include "platform/Sha512.h"

#include <QByteArray>
#include <QFile>

#include <memory>

namespace kelpa::FileHasher {
namespace {

Result<QString> digestOf(QFile& input) {
    Sha512 digest;
    // The buffer and the file are released by their owners on every return below.
    const auto buffer = std::make_unique<char[]>(readBufferSize);
    for (;;) {
        const qint64 count = input.read(buffer.get(), readBufferSize);
        if (count < 0) return failure(HashError::unreadable());  // no partial digest
        if (count == 0) break;
        if (!digest.update(QByteArrayView(buffer.get(), count))) return failure(HashError::unreadable());
    }
    const QByteArray raw = digest.finish();
    if (raw.isEmpty()) return failure(HashError::unreadable());
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64Encoding));
}

Result<QString> hash(const QUrl& file, const RecordedDigest* recorded) {
    if (!file.isLocalFile()) return failure(HashError::unreadable());
    // Unbuffered: each read goes straight to the system into our one buffer, no second copy.
    QFile input(file.toLocalFile());
    if (!input.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return failure(HashError::unreadable());
    // The identity of the file just opened, so the answer is about the bytes this descriptor reads.
    if (recorded) {
        if (const auto identity = fileIdentityOf(input.handle())) {
            if (std::optional<QString> digest = recorded->digestFor(*identity)) return std::move(*digest);
        }
    }
    return digestOf(input);
}

}  // namespace

ErrorPtr HashError::unreadable() {
    return std::make_shared<HashError>();
}

const HashError* asHashError(const ErrorPtr& error) {
    return dynamic_cast<const HashError*>(error.get());
}

Result<QString> sha512Base64(const QUrl& file) {
    return hash(file, nullptr);
}

Result<QString> sha512Base64UsingRecord(const QUrl& file, const RecordedDigest& recorded) {
    return hash(file, &recorded);
}

}  // namespace kelpa::FileHasher
