#pragma once

#include "DownloadLocations.h"
#include "ResumeDataStore.h"
#include "flow/DownloadManaging.h"
#include "flow/NetworkMonitoring.h"
#include "platform/URLSessionDataTasking.h"

#include <QDateTime>
#include <QObject>

#include <atomic>
#include <memory>

namespace kelpa {

class ArchiveTransfer;
class DownloadSession;
class PendingCompletion;

// The one object that talks to the release server: fetches the manifest through the shared HTTP
// session and downloads the archive on a worker thread of its own, resumably. Construct, call and
// destroy it on the main thread; it resumes its callers and calls its callbacks there.
//
// The archive goes to a partial file "kelpa-partial-{UUID}" in the installer's private folder
// (DownloadLocations::temporaryDirectory, chosen and checked at each use; a name the
// stale clean-up leaves alone) and, when complete, is renamed to "kelpa-download-{UUID}.zip" there.
// A pause stores resume data (see ResumeDataStore) when the server accepted byte ranges and sent a
// strong validator; a later resume, or a start in this or a later run within 24 hours, continues
// with Range and If-Range. Each delivered archive comes with its identity and the digest of its bytes.
class DownloadManager final : public QObject, public DownloadManaging {
public:
    DownloadManager(std::shared_ptr<URLSessionDataTasking> session, std::shared_ptr<NetworkMonitoring> networkMonitor,
                    DownloadLocations locations = {});
    // Stops a running transfer (its waiting caller ends detached) and joins the download thread.
    ~DownloadManager() override;
    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    QCoro::Task<Result<ReleaseInfo>> fetchReleaseInfo() override;
    QCoro::Task<DownloadOutcome> startDownload(ReleaseInfo release) override;
    QCoro::Task<> pauseAndSaveResumeData() override;
    QCoro::Task<DownloadOutcome> resumeDownload() override;

    // One connectivity value from the monitor (after the one delivered at subscription): calls
    // onNetworkLost or onNetworkRestored once per real change. Main thread.
    void handleConnectivityChange(bool connected);

    const ResumeDataStore& resumeDataStore() const { return m_store; }

private:
    void subscribeToConnectivity();
    // Installs the caller's completion, hands the plan to the worker and waits for the outcome.
    QCoro::Task<DownloadOutcome> transfer(std::optional<QUrl> url, std::optional<QByteArray> resumeBlob);
    ArchiveTransfer* worker();

    std::shared_ptr<URLSessionDataTasking> m_session;
    std::shared_ptr<NetworkMonitoring> m_networkMonitor;
    DownloadLocations m_locations;
    ResumeDataStore m_store;
    std::shared_ptr<PendingCompletion> m_pending;
    QDateTime m_startTime;
    qint64 m_expectedBytes = 0;
    quint64 m_transferCount = 0;
    bool m_wasConnected = true;
    // The monitor's latest value, every one included, for the worker's stall watchdog.
    std::shared_ptr<std::atomic<bool>> m_networkUp = std::make_shared<std::atomic<bool>>(true);
    // Made with the first transfer: the session's thread "com.kelpa.installer.download" carries every
    // transfer, and the worker is used only there.
    std::unique_ptr<DownloadSession> m_downloadSession;
    std::unique_ptr<ArchiveTransfer> m_worker;
};

}  // namespace kelpa
