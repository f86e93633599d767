#pragma once

#include "support/Result.h"

#include <QUrl>

namespace kelpa {

// How a start or resume call ends: the archive file, a failure, or detached by a pause. A detached
// call belongs to an abandoned pass; its caller must do nothing further.
class DownloadOutcome {
public:
    static DownloadOutcome file(QUrl url) { return DownloadOutcome(Result<QUrl>(std::move(url)), false); }
    static DownloadOutcome failed(ErrorPtr error) { return DownloadOutcome(failure(std::move(error)), false); }
    static DownloadOutcome detached() { return DownloadOutcome(Result<QUrl>(QUrl()), true); }

    DownloadOutcome() : DownloadOutcome(detached()) {}  // QFuture needs a default value

    bool isDetached() const { return m_detached; }
    // The file or the failure; only meaningful when not detached.
    const Result<QUrl>& result() const { return m_result; }

private:
    DownloadOutcome(Result<QUrl> result, bool detached) : m_result(std::move(result)), m_detached(detached) {}

    Result<QUrl> m_result;
    bool m_detached;
};

}  // namespace kelpa
