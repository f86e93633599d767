#pragma once

#include "flow/DownloadOutcome.h"
#include "flow/DownloadProgress.h"
#include "flow/ReleaseInfo.h"

#include <QCoroTask>

#include <functional>

namespace kelpa {

// The archive transfer and the manifest fetch. Held by shared pointer (the flow and its callbacks
// share one instance). All operations are called on the main thread and resume there.
class DownloadManaging {
public:
    virtual ~DownloadManaging() = default;

    // Set once by the flow before any operation runs. An implementation may call them from any thread
    // and only when set; the flow moves the handling onto the main thread itself.
    std::function<void(DownloadProgress)> onProgress;
    std::function<void()> onNetworkLost;      // once per change from connected to not connected
    std::function<void()> onNetworkRestored;  // once per change back

    // The release manifest from the built-in URL, parsed. Fails with a transport error,
    // InstallerError::serverUnreachable (body not UTF-8), the parser's error, or, in a build that
    // names release keys, ReleaseSignatureError when the manifest's signature does not check out.
    virtual QCoro::Task<Result<ReleaseInfo>> fetchReleaseInfo() = 0;
    // Downloads the release's archive (its downloadURL; fileSizeBytes, when given, bounds the body) to
    // a new file in the temporary directory, which the caller then owns, and delivers it with its
    // identity and the digest of its bytes. Ends detached when pauseAndSaveResumeData() abandons it.
    virtual QCoro::Task<DownloadOutcome> startDownload(ReleaseInfo release) = 0;
    // Stops the transfer, stores what is needed to continue it and detaches the waiting call.
    virtual QCoro::Task<> pauseAndSaveResumeData() = 0;
    // Continues the stored transfer; ends like startDownload(). Without stored data it fails at once
    // with InstallerError::downloadFailed carrying a cancellation error.
    virtual QCoro::Task<DownloadOutcome> resumeDownload() = 0;
};

}  // namespace kelpa
