#pragma once

#include "platform/FileIdentity.h"

#include <QString>

#include <mutex>
#include <optional>

namespace kelpa {

// The SHA-512 of the last archive a transfer delivered, computed while its bytes were written, with
// the identity the file had when it was handed over. Whoever verifies the archive later takes the
// digest only while the file still has that identity, and reads the file otherwise. Shared between
// the download thread, which records, and the thread that verifies; any thread.
class RecordedDigest {
public:
    // Replaces the record.
    void record(FileIdentity identity, QString base64Digest) {
        const std::lock_guard lock(m_mutex);
        m_identity = identity;
        m_digest = std::move(base64Digest);
    }

    // The recorded digest when identity is the recorded one; none otherwise.
    std::optional<QString> digestFor(const FileIdentity& identity) const {
        const std::lock_guard lock(m_mutex);
        if (!m_identity || !(*m_identity == identity)) return std::nullopt;
        return m_digest;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<FileIdentity> m_identity;
    QString m_digest;
};

}  // namespace kelpa
