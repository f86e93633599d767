#include "DownloadManager.h"

#include "ArchiveTransfer.h"
#include "PendingCompletion.h"
#include "ResumeData.h"
#include "flow/InstallerError.h"
#include "platform/DownloadSession.h"
#include "release/ReleaseFetch.h"

#include <QCoroFuture>
#include <QFile>
#include <QPromise>
#include <QThreadPool>
#include <QTimer>

namespace kelpa {

DownloadManager::DownloadManager(std::shared_ptr<URLSessionDataTasking> session,
                                 std::shared_ptr<NetworkMonitoring> networkMonitor, DownloadLocations locations)
    : m_session(std::move(session)),
      m_networkMonitor(std::move(networkMonitor)),
      m_locations(std::move(locations)),
      m_store(m_locations.cachesDirectory, m_locations.temporaryDirectory),
      m_pending(std::make_shared<PendingCompletion>()),
      m_startTime(QDateTime::currentDateTimeUtc()) {
    // The subscription is made a moment later on the main thread, and not at all if this is gone by
    // then; it ends with this object.
    QTimer::singleShot(0, this, [this] { subscribeToConnectivity(); });
}

DownloadManager::~DownloadManager() {
    // The session ends its transfer and joins its thread first; the worker then deletes the partial
    // file of a transfer that was still running.
    m_downloadSession.reset();
    m_worker.reset();
    m_pending->detach();
}

void DownloadManager::subscribeToConnectivity() {
    // The first value is the current one, delivered at once; only later ones are changes.
    auto first = std::make_shared<bool>(true);
    m_networkMonitor->subscribe(this, [this, first](bool connected) {
        m_networkUp->store(connected);
        if (std::exchange(*first, false)) return;
        handleConnectivityChange(connected);
    });
}

void DownloadManager::handleConnectivityChange(bool connected) {
    if (connected == m_wasConnected) return;
    m_wasConnected = connected;
    if (connected) {
        if (onNetworkRestored) onNetworkRestored();
    } else {
        if (onNetworkLost) onNetworkLost();
    }
}

QCoro::Task<Result<ReleaseInfo>> DownloadManager::fetchReleaseInfo() {
    // The fetch holds the session and copies of the URL and keys, so this manager may go away meanwhile.
    co_return co_await ::kelpa::fetchReleaseInfo(m_session, m_locations.feedURL, m_locations.releaseKeys);
}

ArchiveTransfer* DownloadManager::worker() {
    if (!m_worker) {
        // Reports are posted to the main thread, one per chunk; a report still queued when this
        // manager is destroyed is dropped with it.
        auto progress = [this](const DownloadProgress& report) {
            QMetaObject::invokeMethod(
                this,
                [this, report] {
                    if (onProgress) onProgress(report);
                },
                Qt::QueuedConnection);
        };
        DownloadSessionConfiguration configuration;
        configuration.threadName = QStringLiteral("com.kelpa.installer.download");
        configuration.extraAuthoritiesPem = m_locations.extraAuthoritiesPem;
        m_downloadSession = makeDownloadSession(std::move(configuration));
        m_worker = std::make_unique<ArchiveTransfer>(m_locations, m_pending, std::move(progress), *m_downloadSession,
                                                     m_networkUp);
    }
    return m_worker.get();
}

QCoro::Task<DownloadOutcome> DownloadManager::startDownload(ReleaseInfo release) {
    m_expectedBytes = release.fileSizeBytes.value_or(0);
    m_startTime = QDateTime::currentDateTimeUtc();
    // A file that a transfer delivered after its caller was detached belongs to an abandoned pass.
    if (const std::optional<DownloadedArchive> unclaimed = m_pending->takeUnclaimed())
        QFile::remove(unclaimed->file.toLocalFile());
    // Stored resume data from a pause, in this run or an earlier one, is continued instead of the
    // URL; the transfer now owns its partial file.
    std::optional<QByteArray> stored = m_store.loadResumeData();
    if (stored) m_store.takeResumeData();
    co_return co_await transfer(std::move(release.downloadURL), std::move(stored));
}

QCoro::Task<DownloadOutcome> DownloadManager::resumeDownload() {
    m_startTime = QDateTime::currentDateTimeUtc();
    // The transfer finished just as the pause detached its caller: its file is the result.
    if (std::optional<DownloadedArchive> unclaimed = m_pending->takeUnclaimed())
        co_return DownloadOutcome::file(std::move(*unclaimed));
    std::optional<QByteArray> stored = m_store.loadResumeData();
    if (!stored) {
        co_return DownloadOutcome::failed(InstallerError::downloadFailed(urlError(UrlErrorCode::cancelled)).toError());
    }
    m_store.takeResumeData();
    co_return co_await transfer(std::nullopt, std::move(stored));
}

QCoro::Task<DownloadOutcome> DownloadManager::transfer(std::optional<QUrl> url, std::optional<QByteArray> resumeBlob) {
    TransferPlan plan;
    plan.id = ++m_transferCount;
    plan.expectedBytes = m_expectedBytes;
    plan.startedAt = m_startTime;
    QFuture<DownloadOutcome> outcome = m_pending->install(plan.id);

    if (resumeBlob) plan.resume = ResumeData::decode(*resumeBlob);
    if (url) {
        // A start: stored data that cannot be continued gives way to a download from zero.
        plan.url = *url;
        if (plan.resume) plan.freshURL = *url;
    } else if (!plan.resume) {
        m_pending->complete(
            plan.id, DownloadOutcome::failed(InstallerError::downloadFailed(
                                                 urlErrorWithKey(UrlErrorCode::unknown, "stub_download_resume_failed"))
                                                 .toError()));
        co_return co_await outcome;
    }

    ArchiveTransfer* const w = worker();
    const ResumeDataStore store = m_store;
    m_downloadSession->post([w, store, plan = std::move(plan)]() mutable {
        // With at most one transfer per user, partial files nobody continues are leftovers.
        store.deletePartialFilesExcept(plan.resume ? plan.resume->partialFileName : QString());
        w->start(std::move(plan));
    });
    co_return co_await outcome;
}

QCoro::Task<> DownloadManager::pauseAndSaveResumeData() {
    // The waiting start or resume ends detached now; the transfer's own ending reaches nobody.
    m_pending->detach();
    if (!m_worker) co_return;

    auto answered = std::make_shared<QPromise<void>>();
    answered->start();
    QFuture<void> done = answered->future();
    m_downloadSession->post([worker = m_worker.get(), answered] {
        worker->cancelProducingResumeData();
        answered->finish();
    });
    co_await done;
}

}  // namespace kelpa
