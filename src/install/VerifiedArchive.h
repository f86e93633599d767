#pragma once

#include "install/FileHasher.h"
#include "platform/ReadOnlyFile.h"

#include <QMutex>
#include <QString>
#include <QUrl>

#include <optional>

namespace kelpa {

// The archive whose digest was computed last, and the identity of the file the digest belongs to.
// The verification records it, the installation extracts only a file of that identity: a file put
// under the archive's name after its digest was taken is never installed. Any thread.
class VerifiedArchive {
public:
    void record(const QString& path, const FileIdentity& identity);
    // Whether an open file under this path is the recorded one, unchanged.
    bool matches(const QString& path, const FileIdentity& identity) const;

private:
    mutable QMutex m_mutex;
    std::optional<QString> m_path;
    FileIdentity m_identity;
};

// The Base64 SHA-512 digest of the file, recorded with the identity of the file it was read from.
// Fails as the file hasher does.
// With `taken`, the digest the download took while writing the file stands in for a read while the
// file is as it was written.
Result<QString> sha512Base64Recorded(const QUrl& file, VerifiedArchive& record, const RecordedDigest* taken = nullptr);

}  // namespace kelpa
