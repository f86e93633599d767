#pragma once

#include "flow/DownloadedArchive.h"
#include "support/Result.h"

namespace kelpa {

// How a start or resume call ends: the delivered archive, a failure, or detached by a pause. A
// detached call belongs to an abandoned pass; its caller must do nothing further.
class DownloadOutcome {
public:
    static DownloadOutcome file(DownloadedArchive archive) {
        return DownloadOutcome(Result<DownloadedArchive>(std::move(archive)), false);
    }
    static DownloadOutcome failed(ErrorPtr error) { return DownloadOutcome(failure(std::move(error)), false); }
    static DownloadOutcome detached() { return DownloadOutcome(Result<DownloadedArchive>(DownloadedArchive()), true); }

    DownloadOutcome() : DownloadOutcome(detached()) {}  // QFuture needs a default value

    bool isDetached() const { return m_detached; }
    // The archive or the failure; only meaningful when not detached.
    const Result<DownloadedArchive>& result() const { return m_result; }

private:
    DownloadOutcome(Result<DownloadedArchive> result, bool detached)
        : m_result(std::move(result)), m_detached(detached) {}

    Result<DownloadedArchive> m_result;
    bool m_detached;
};

}  // namespace kelpa
