/*
 * Hashes an archive and keeps its path and identity as one pair under a mutex, so a check never
 * sees halves of two recordings.
 */
#include "install/VerifiedArchive.h"

namespace kelpa {

void VerifiedArchive::record(const QString& path, const FileIdentity& identity) {
    QMutexLocker lock(&m_mutex);
    m_path = path;
    m_identity = identity;
}

bool VerifiedArchive::matches(const QString& path, const FileIdentity& identity) const {
    QMutexLocker lock(&m_mutex);
    // Until something is recorded, m_path holds no value and equals no path, so the answer is
    // false.
    return m_path == path && m_identity == identity;
}

Result<QString> sha512Base64Recorded(const QUrl& file, VerifiedArchive& record, const RecordedDigest* taken) {
    auto hashed =
        taken ? FileHasher::sha512Base64WithIdentity(file, *taken) : FileHasher::sha512Base64WithIdentity(file);
    if (!hashed) return failure(hashed.error());
    record.record(file.toLocalFile(), hashed->identity);
    return hashed->digest;
}

}  // namespace kelpa
