#pragma once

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

}  // namespace kelpa::FileHasher
