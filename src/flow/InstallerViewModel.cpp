#include "InstallerViewModel.h"

#include "flow/FlowEvents.h"
#include "flow/ReleaseSignatureError.h"
#include "support/Detached.h"
#include "support/Settings.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QMetaObject>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <utility>

namespace kelpa {

// The view model, weakly, and the number of the start or resume call now outstanding (0 when none),
// with which the progress callback marks each report.
struct InstallerViewModel::ProgressRoute {
    QPointer<InstallerViewModel> flow;
    std::atomic<quint64> outstandingCall{0};
};

namespace {

using namespace std::chrono_literals;

constexpr int manifestAttempts = 3;
constexpr auto manifestRetryPause = 5s;
constexpr int maxChecksumRetries = 2;
constexpr auto quitDelay = 1s;

// Queues work on the main thread (the application object's); callable from any thread.
template <typename Work>
void postToMainThread(Work work) {
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

// A service's InstallerError is shown unchanged; any other error is wrapped.
InstallerError ownOrWrapped(const ErrorPtr& error, InstallerError (*wrap)(ErrorPtr)) {
    if (const InstallerError* own = asInstallerError(error)) return *own;
    return wrap(error);
}

// One event, run as a task of its own that nobody awaits. It holds the flow weakly and reads it only
// before handing the event over; the analytics service is held for as long as the call runs.
QCoro::Task<> runEvent(QPointer<InstallerViewModel> flow, std::shared_ptr<AnalyticsReporting> analytics,
                       std::function<EventParams(const QString&)> build, std::optional<QString> campaignID) {
    if (!flow) co_return;
    EventParams params = build(campaignID ? *campaignID : flow->campaignID());
    co_await analytics->trackEvent(QString::fromLatin1(flowevents::eventName), std::move(params));
}

// Runs blocking work through the environment's runner and gives its result. Owns the runner and the
// work, so the view model may go away while the work runs.
template <typename T>
QCoro::Task<T> runBlocking(std::function<QCoro::Task<>(std::function<void()>)> runner, std::function<T()> work) {
    auto result = std::make_shared<std::optional<T>>();
    std::function<void()> job = [result, work = std::move(work)] { result->emplace(work()); };
    QCoro::Task<> running = runner(std::move(job));
    co_await std::move(running);
    co_return std::move(**result);
}

}  // namespace

InstallerViewModel::InstallerViewModel(std::shared_ptr<DownloadManaging> downloader,
                                       std::shared_ptr<InstallerManaging> installer,
                                       std::shared_ptr<AnalyticsReporting> analytics,
                                       std::shared_ptr<NetworkMonitoring> networkMonitor, FlowEnvironment environment,
                                       SystemVersion minimumSystemVersion, QObject* parent)
    : QObject(parent),
      m_downloader(std::move(downloader)),
      m_installer(std::move(installer)),
      m_analytics(std::move(analytics)),
      m_networkMonitor(std::move(networkMonitor)),
      m_environment(std::move(environment)),
      m_minimumSystemVersion(minimumSystemVersion),
      m_progressRoute(std::make_shared<ProgressRoute>()) {
    Q_ASSERT(m_downloader && m_installer && m_analytics && m_networkMonitor);
    Q_ASSERT(m_environment.isOperatingSystemAtLeast && m_environment.now && m_environment.delay &&
             m_environment.runBlocking);

    // The callbacks may come from any thread: each only queues its handler on the main thread,
    // where the weak reference is checked. A report is marked with the start or resume call
    // outstanding when it is handed over, before it waits in the queue: by the time it is handled,
    // that call may have ended.
    m_progressRoute->flow = this;
    m_downloader->onProgress = [route = m_progressRoute](DownloadProgress progress) {
        postToMainThread([flow = route->flow, progress, call = route->outstandingCall.load()] {
            if (flow) flow->handleProgress(progress, call);
        });
    };
    const QPointer<InstallerViewModel> weak(this);
    m_downloader->onNetworkLost = [weak] {
        postToMainThread([weak] {
            if (weak) startDetached(weak->handleNetworkLost());
        });
    };
    m_downloader->onNetworkRestored = [weak] {
        postToMainThread([weak] {
            if (weak) startDetached(weak->handleNetworkRestored());
        });
    };
}

InstallerViewModel::~InstallerViewModel() = default;

std::optional<QUrl> InstallerViewModel::downloadedFileURL() const {
    if (!m_downloadedArchive) return std::nullopt;
    return m_downloadedArchive->file;
}

void InstallerViewModel::setShowReinstallPrompt(bool show) {
    m_showReinstallPrompt = show;
    Q_EMIT showReinstallPromptChanged(m_showReinstallPrompt);
}

void InstallerViewModel::setState(InstallState state) {
    m_state = std::move(state);
    Q_EMIT stateChanged(m_state);
}

bool InstallerViewModel::isFinal() const {
    return m_closing || m_state.kind() == InstallState::Kind::failed || m_state.kind() == InstallState::Kind::completed;
}

quint64 InstallerViewModel::beginTransferCall() {
    m_progressRoute->outstandingCall.store(++m_lastCall);
    return m_lastCall;
}

void InstallerViewModel::endTransferCall(quint64 call) {
    m_progressRoute->outstandingCall.compare_exchange_strong(call, 0);
}

// Each coroutine below keeps a weak reference to the view model and a strong one to every service it
// awaits, so a view model destroyed during a call is never touched again and the call's service
// outlives it. After each suspension it also stops when the flow has meanwhile ended (failed,
// completed or closed): a call that was meant to be abandoned, or ended late, must not revive the flow.

QCoro::Task<> InstallerViewModel::start() {
    const QPointer<InstallerViewModel> self(this);
    if (m_closing) co_return;  // closed before it could start
    m_installStartTime = m_environment.now();
    setState(InstallState::initializing());
    std::optional<QString> campaign;
    if (m_environment.detectCampaignID) {
        std::function<std::optional<QString>()> detect = m_environment.detectCampaignID;
        campaign = co_await runBlocking(m_environment.runBlocking, std::move(detect));
        if (!self || isFinal()) co_return;
    }
    m_campaignID = campaign && !campaign->isEmpty() ? *campaign : QStringLiteral("direct");

    const std::optional<InstallerError> refused = co_await checkMachine();
    if (!self || isFinal()) co_return;
    if (refused) {
        fail(*refused);
        co_return;
    }

    // An existing installation does not stop the flow: the installation step replaces it.
    setState(InstallState::checkingExistingInstall());
    startEvent([](const QString& campaignID) { return flowevents::installerLaunched(campaignID); });
    co_await downloadAndInstall();
}

QCoro::Task<std::optional<InstallerError>> InstallerViewModel::checkMachine() {
    setState(InstallState::checkingSystem());
    if (!m_environment.isOperatingSystemAtLeast(m_minimumSystemVersion))
        co_return InstallerError::unsupportedMacOSVersion();
    const Result<void> chip = m_installer->checkChipSupport();
    if (!chip) co_return ownOrWrapped(chip.error(), &InstallerError::downloadFailed);

    setState(InstallState::checkingNetwork());
    if (!m_networkMonitor->isCurrentlyConnected()) co_return InstallerError::noNetwork();

    setState(InstallState::checkingDisk());
    const std::shared_ptr<InstallerManaging> installer = m_installer;
    const Result<void> disk = co_await installer->checkDiskSpace(settings::requiredDiskSpaceBytes);
    // Touches nothing of the view model after the wait: the caller checks that it still exists.
    if (!disk) co_return ownOrWrapped(disk.error(), &InstallerError::downloadFailed);
    co_return std::nullopt;
}

QCoro::Task<> InstallerViewModel::downloadAndInstall() {
    const QPointer<InstallerViewModel> self(this);
    // Each pass fetches the manifest and downloads; a digest mismatch ends the pass and starts the next.
    for (;;) {
        const std::optional<ReleaseInfo> release = co_await downloadRelease();
        if (!self || !release) co_return;
        const Verification verified = co_await verifyAndInstallArchive(*release);
        if (!self || verified != Verification::mismatched) co_return;
    }
}

QCoro::Task<std::optional<ReleaseInfo>> InstallerViewModel::downloadRelease() {
    const QPointer<InstallerViewModel> self(this);
    const std::shared_ptr<DownloadManaging> downloader = m_downloader;
    const std::shared_ptr<Delay> delay = m_environment.delay;
    setState(InstallState::fetchingRelease(m_checksumRetries + 1));

    // Any failed attempt counts the same; only whether each failed on the manifest's signature is kept.
    std::optional<ReleaseInfo> release;
    int signatureFailures = 0;
    ErrorPtr lastSignatureFailure;
    for (int attempt = 1; attempt <= manifestAttempts; ++attempt) {
        Result<ReleaseInfo> fetched = co_await downloader->fetchReleaseInfo();
        if (!self || isFinal()) co_return std::nullopt;
        if (fetched) {
            release = std::move(fetched).value();
            break;
        }
        if (asReleaseSignatureError(fetched.error())) {
            ++signatureFailures;
            lastSignatureFailure = fetched.error();
        }
        if (attempt < manifestAttempts) {
            co_await delay->wait(manifestRetryPause);
            if (!self || isFinal()) co_return std::nullopt;
        }
    }
    if (!release && signatureFailures == manifestAttempts) {
        // The server answered every time, but with a release nobody can vouch for: nothing is
        // downloaded, and the failure carries why, for the event and the alert.
        const InstallerError unverified = InstallerError::downloadFailed(lastSignatureFailure);
        startErrorEvent(flowevents::action::downloadFailed, unverified);
        fail(unverified);
        co_return std::nullopt;
    }
    if (!release) {
        // No archive can be on record here, so the failure needs no clean-up.
        setState(InstallState::failed(InstallerError::serverUnreachable()));
        co_return std::nullopt;
    }
    m_releaseInfo = *release;

    const double sizeMiB = flowevents::fileSizeMiB(release->fileSizeBytes);
    startEvent([version = release->version, sizeMiB](const QString& campaignID) {
        return flowevents::downloadStarted(campaignID, version, sizeMiB);
    });
    const QDateTime downloadStart = m_environment.now();
    // The state stays fetchingRelease until the first progress report.
    const quint64 call = beginTransferCall();
    const DownloadOutcome outcome = co_await downloader->startDownload(*release);
    if (!self) co_return std::nullopt;
    endTransferCall(call);
    discardDelivered(outcome);
    // Detached: a network loss paused this transfer and the pass goes on after the network returns.
    if (outcome.isDetached() || isFinal()) co_return std::nullopt;
    if (!outcome.result()) {
        const InstallerError error = ownOrWrapped(outcome.result().error(), &InstallerError::downloadFailed);
        startErrorEvent(flowevents::action::downloadFailed, error);
        fail(error);
        co_return std::nullopt;
    }
    m_downloadedArchive = outcome.result().value();

    const qint64 durationSec = flowevents::wholeSeconds(downloadStart.msecsTo(m_environment.now()));
    startEvent([durationSec, sizeMiB](const QString& campaignID) {
        return flowevents::downloadCompleted(campaignID, durationSec, sizeMiB);
    });
    co_return release;
}

QCoro::Task<> InstallerViewModel::verifyAndInstall(ReleaseInfo release) {
    const QPointer<InstallerViewModel> self(this);
    const Verification verified = co_await verifyAndInstallArchive(std::move(release));
    if (self && verified == Verification::mismatched) co_await downloadAndInstall();
}

QCoro::Task<InstallerViewModel::Verification> InstallerViewModel::verifyAndInstallArchive(ReleaseInfo release) {
    const QPointer<InstallerViewModel> self(this);
    if (!m_downloadedArchive) co_return Verification::ended;
    setState(InstallState::verifying());
    // The digest of the bytes the transfer wrote, taken while it wrote them; none when it could not
    // read them back, which counts as an unreadable archive.
    const DownloadedArchive archive = *m_downloadedArchive;
    if (archive.sha512Base64.isEmpty()) {
        fail(InstallerError::checksumMismatch());
        co_return Verification::ended;
    }
    // Exact text equality: no trimming, no case folding.
    if (archive.sha512Base64 == release.sha512) {
        setState(InstallState::installing());
        const std::shared_ptr<InstallerManaging> installer = m_installer;
        const auto running = std::make_shared<QPromise<void>>();
        running->start();
        m_runningInstall = running;
        const Result<void> installed = co_await installer->installApp(archive);
        running->finish();  // a close waiting for the installation goes on from the event loop
        if (!self) co_return Verification::ended;
        m_runningInstall.reset();
        if (isFinal()) co_return Verification::ended;
        if (!installed) {
            const InstallerError error = ownOrWrapped(installed.error(), &InstallerError::copyToApplicationsFailed);
            startErrorEvent(flowevents::action::installFailed, error);
            fail(error);
            co_return Verification::ended;
        }
        co_await complete(archive);
        co_return Verification::ended;
    }

    if (m_checksumRetries >= maxChecksumRetries) {
        fail(InstallerError::checksumMismatch());
        co_return Verification::ended;
    }
    ++m_checksumRetries;
    // Removing the archive also removes stored resume data, so the next pass downloads from the start.
    m_installer->removeDownloadedFile(archive.file);
    m_downloadedArchive.reset();
    co_return Verification::mismatched;
}

QCoro::Task<> InstallerViewModel::complete(DownloadedArchive archive) {
    const QPointer<InstallerViewModel> self(this);
    m_installer->removeDownloadedFile(archive.file);
    const qint64 totalSec =
        m_installStartTime ? flowevents::wholeSeconds(m_installStartTime->msecsTo(m_environment.now())) : 0;
    startEvent([totalSec](const QString& campaignID) { return flowevents::installCompleted(campaignID, totalSec); });
    setState(InstallState::completed());
    m_installer->launchInstalledApp();

    // Quits whether or not the application has started and whether or not the events went out.
    const std::shared_ptr<Delay> delay = m_environment.delay;
    co_await delay->wait(quitDelay);
    if (!self || m_closing) co_return;
    if (m_environment.terminate) m_environment.terminate();
}

void InstallerViewModel::discardDelivered(const DownloadOutcome& outcome) {
    if (!m_closing || outcome.isDetached() || !outcome.result()) return;
    m_installer->removeDownloadedFile(outcome.result()->file);
}

QCoro::Task<> InstallerViewModel::close() {
    const QPointer<InstallerViewModel> self(this);
    if (m_closing) co_return;
    m_closing = true;
    const std::shared_ptr<DownloadManaging> downloader = m_downloader;
    const std::shared_ptr<InstallerManaging> installer = m_installer;
    // Refuses every step not yet started, in an installation under way or a later one.
    installer->cancelInstall();
    if (m_progressRoute->outstandingCall.load() != 0 || m_pausing) {
        co_await downloader->pauseAndSaveResumeData();
        if (!self) co_return;
    }
    if (const std::shared_ptr<QPromise<void>> running = m_runningInstall) {
        co_await running->future();
        if (!self) co_return;
    }
    if (m_downloadedArchive) {
        installer->removeDownloadedFile(m_downloadedArchive->file);
        m_downloadedArchive.reset();
    }
}

void InstallerViewModel::fail(const InstallerError& error) {
    if (m_downloadedArchive) {
        m_installer->removeDownloadedFile(m_downloadedArchive->file);
        m_downloadedArchive.reset();
    }
    setState(InstallState::failed(error));
}

void InstallerViewModel::handleProgress(const DownloadProgress& progress, quint64 call) {
    // Reports come through two queues and the completion through one, so a transfer's last report
    // arrives after its call has returned, when the flow may already be in the next pass: only a
    // report of the call still outstanding counts. In waitingForNetwork the pause has abandoned the
    // call, and a report would also hide the wait from the network return.
    if (m_closing || call == 0 || call != m_progressRoute->outstandingCall.load()) return;
    switch (m_state.kind()) {
    case InstallState::Kind::fetchingRelease:
    case InstallState::Kind::downloading:
    case InstallState::Kind::resuming: break;
    default: return;
    }
    setState(
        InstallState::downloading(progress, m_releaseInfo ? m_releaseInfo->version : QString(), m_checksumRetries + 1));
}

QCoro::Task<> InstallerViewModel::handleNetworkLost() {
    const QPointer<InstallerViewModel> self(this);
    if (m_closing) co_return;
    if (m_pausing) {
        // Lost again before the pause returned: a return seen meanwhile no longer holds.
        m_restoredWhilePausing = false;
        co_return;
    }
    if (m_state.kind() != InstallState::Kind::downloading) co_return;

    const std::optional<DownloadProgress> kept = m_state.progress();
    const std::shared_ptr<DownloadManaging> downloader = m_downloader;
    m_pausing = true;
    m_restoredWhilePausing = false;
    // Abandons the waiting start or resume call: that pass ends there and continues after the return.
    co_await downloader->pauseAndSaveResumeData();
    if (!self) co_return;
    m_pausing = false;
    const bool restoredMeanwhile = std::exchange(m_restoredWhilePausing, false);
    if (m_closing) co_return;
    // The transfer ended on its own before the pause reached it and the flow has moved on.
    if (m_state.kind() != InstallState::Kind::downloading) co_return;
    setState(InstallState::waitingForNetwork(kept));
    if (restoredMeanwhile) co_await handleNetworkRestored();
}

QCoro::Task<> InstallerViewModel::handleNetworkRestored() {
    const QPointer<InstallerViewModel> self(this);
    if (m_closing) co_return;
    if (m_pausing) {
        // The network came back while the pause was still stopping the transfer; acted on once it has.
        m_restoredWhilePausing = true;
        co_return;
    }
    if (m_state.kind() != InstallState::Kind::waitingForNetwork) co_return;

    const std::optional<DownloadProgress> progress = m_state.progress();
    setState(InstallState::resuming(progress));
    startEvent([](const QString& campaignID) { return flowevents::downloadResumed(campaignID); }, m_campaignID);

    const std::shared_ptr<DownloadManaging> downloader = m_downloader;
    const quint64 call = beginTransferCall();
    const DownloadOutcome outcome = co_await downloader->resumeDownload();
    if (!self) co_return;
    endTransferCall(call);
    discardDelivered(outcome);
    if (outcome.isDetached() || isFinal()) co_return;
    if (!outcome.result()) {
        // Always wrapped, also an InstallerError.
        const InstallerError error = InstallerError::downloadFailed(outcome.result().error());
        startErrorEvent(flowevents::action::downloadFailed, error);
        fail(error);
        co_return;
    }
    m_downloadedArchive = outcome.result().value();
    if (!m_releaseInfo) co_return;
    co_await verifyAndInstall(*m_releaseInfo);
}

void InstallerViewModel::startEvent(std::function<EventParams(const QString& campaignID)> build,
                                    std::optional<QString> campaignID) {
    // The task starts from the event loop, so the flow goes on at once; if the view model is gone by
    // then, the queued start is dropped with it and nothing is sent.
    QMetaObject::invokeMethod(
        this,
        [this, build = std::move(build), campaignID = std::move(campaignID)] {
            startDetached(runEvent(QPointer<InstallerViewModel>(this), m_analytics, build, campaignID));
        },
        Qt::QueuedConnection);
}

void InstallerViewModel::startErrorEvent(const char* actionName, const InstallerError& error) {
    startEvent([actionName = QString::fromLatin1(actionName), error](const QString& campaignID) {
        return flowevents::failure(actionName, campaignID, error);
    });
}

}  // namespace kelpa
