#pragma once

#include "platform/ReadOnlyFile.h"
#include "platform/RecordedDigest.h"
#include "support/Result.h"

#include <QString>
#include <QUrl>

namespace kelpa::FileHasher {

// The hasher's only failure: the file could not be opened or a read failed. All values are alike;
// the caller decides what the user sees.
class HashError final : public Error {
public:
    enum class Code { unreadable };

    static ErrorPtr unreadable();

    Code errorCode() const { return Code::unreadable; }

    QString domain() const override { return QStringLiteral("FileHasher.HashError"); }
    qint64 code() const override { return static_cast<qint64>(Code::unreadable); }
    QString localizedDescription() const override { return QStringLiteral("The file could not be read."); }

    friend bool operator==(const HashError&, const HashError&) { return true; }
};

// The HashError inside an error, or null.
const HashError* asHashError(const ErrorPtr& error);

// Size of the one read buffer: at most this many bytes of the file are held at a time.
inline constexpr qint64 readBufferSize = 65536;

// The SHA-512 digest of the whole content of a local file, as standard padded Base64 (88
// characters). Reads the file in chunks of readBufferSize; fails with HashError::unreadable when the
// location is not a readable local file, a read fails, or no digest can be computed. Blocks until the file is read; any
// thread.
Result<QString> sha512Base64(const QUrl& file);

// A digest together with the identity of the file it was computed on.
struct HashedFile {
    QString digest;
    FileIdentity identity;
};

// The same digest, read through one descriptor opened without following a link, with the identity
// of the file read. A file whose identity changed while it was read is unreadable: the digest would
// belong to no one state of it.
Result<HashedFile> sha512Base64WithIdentity(const QUrl& file);
// The same, without reading the file when `recorded` holds the digest of the file just opened as it
// is now (the digest the download took while writing it); read as above otherwise.
Result<HashedFile> sha512Base64WithIdentity(const QUrl& file, const RecordedDigest& recorded);
// Its digest alone.
Result<QString> sha512Base64UsingRecord(const QUrl& file, const RecordedDigest& recorded);

}  // namespace kelpa::FileHasher
