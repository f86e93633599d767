#pragma once

#include "flow/AnalyticsReporting.h"
#include "flow/DownloadManaging.h"
#include "flow/FlowEnvironment.h"
#include "flow/InstallState.h"
#include "flow/InstallerManaging.h"
#include "flow/NetworkMonitoring.h"
#include "flow/ReleaseInfo.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPromise>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace kelpa {

// The installer's state machine: machine checks, manifest fetch, download (paused while the network
// is away), verification, installation, launch. Every effect goes through the services and the
// environment; the view model decides the order, the retries, the failure mapping and the clean-up
// of the archive, and publishes where it stands through `state`.
//
// Lives on the main thread; every member is called there. The download manager's callbacks and the
// event tasks refer back to it only weakly.
class InstallerViewModel final : public QObject {
    Q_OBJECT
public:
    static constexpr SystemVersion defaultMinimumSystemVersion{12, 0, 0};

    // Installs the three downloader callbacks; nothing else runs here.
    InstallerViewModel(std::shared_ptr<DownloadManaging> downloader, std::shared_ptr<InstallerManaging> installer,
                       std::shared_ptr<AnalyticsReporting> analytics, std::shared_ptr<NetworkMonitoring> networkMonitor,
                       FlowEnvironment environment, SystemVersion minimumSystemVersion = defaultMinimumSystemVersion,
                       QObject* parent = nullptr);
    ~InstallerViewModel() override;

    const InstallState& state() const { return m_state; }
    bool showReinstallPrompt() const { return m_showReinstallPrompt; }
    void setShowReinstallPrompt(bool show);

    // Runs the whole flow. Returns once the flow has failed, once the pass has been split off by a
    // network loss (the rest runs after the network returns), or after asking to terminate.
    QCoro::Task<> start();
    // Runs the flow from the manifest fetch on: passes of fetch, download and verification, until one
    // installs, fails or is split off by a network loss.
    QCoro::Task<> downloadAndInstall();
    // Verifies the archive on record against the release and installs it; a mismatch downloads again
    // (at most twice per installation).
    QCoro::Task<> verifyAndInstall(ReleaseInfo release);

    // For quitting: the flow ends here for good and publishes nothing more. A transfer under way is
    // paused with its resume data stored, so a later run continues it; an installation under way is
    // cancelled and awaited (its running step ends by itself, no administrator prompt appears); the
    // application is not launched; the archive on record is deleted. Returns once none of the flow's
    // work still uses its files. A second call returns at once.
    QCoro::Task<> close();
    bool isClosing() const { return m_closing; }

    // Read-only views of the flow's bookkeeping.
    int checksumRetries() const { return m_checksumRetries; }
    std::optional<QUrl> downloadedFileURL() const;
    // The archive on record, as the transfer delivered it.
    const std::optional<DownloadedArchive>& downloadedArchive() const { return m_downloadedArchive; }
    const std::optional<ReleaseInfo>& releaseInfo() const { return m_releaseInfo; }
    const QString& campaignID() const { return m_campaignID; }
    const std::optional<QDateTime>& installStartTime() const { return m_installStartTime; }

Q_SIGNALS:
    // Emitted on every assignment, also one that repeats the previous value.
    void stateChanged(const kelpa::InstallState& state);
    void showReinstallPromptChanged(bool show);

private:
    void setState(InstallState state);
    // failed and completed: the flow does nothing more, so a pass resuming after a suspension stops.
    bool isFinal() const;
    void fail(const InstallerError& error);

    // The machine checks of start(), each announced by its state: system version, processor, network,
    // free space. None when the machine passes, else the failure to show.
    QCoro::Task<std::optional<InstallerError>> checkMachine();
    // One pass up to the archive: the manifest (three attempts) and the transfer. The release whose
    // archive is now on record, or none when the pass has ended (failed, or split off by a network
    // loss).
    QCoro::Task<std::optional<ReleaseInfo>> downloadRelease();
    // How the verification of an archive ended: installed or failed, or a digest mismatch with a
    // retry left (the archive already removed), which asks for the next pass.
    enum class Verification { ended, mismatched };
    QCoro::Task<Verification> verifyAndInstallArchive(ReleaseInfo release);
    QCoro::Task<> complete(DownloadedArchive archive);
    // A transfer that delivered its archive while the flow was closing: nobody installs it.
    void discardDelivered(const DownloadOutcome& outcome);

    // Numbers a start or resume call about to be awaited and marks it outstanding.
    quint64 beginTransferCall();
    // The call has returned (or was abandoned); a later call's mark is left alone.
    void endTransferCall(quint64 call);

    // `call` is the start or resume call that was outstanding when the report was handed over.
    void handleProgress(const DownloadProgress& progress, quint64 call);
    QCoro::Task<> handleNetworkLost();
    QCoro::Task<> handleNetworkRestored();

    // Starts an event without waiting for it. The parameters are built when its task runs, with the
    // campaign of that moment unless one is given.
    void startEvent(std::function<EventParams(const QString& campaignID)> build,
                    std::optional<QString> campaignID = std::nullopt);
    void startErrorEvent(const char* actionName, const InstallerError& error);

    InstallState m_state = InstallState::idle();
    bool m_showReinstallPrompt = false;
    std::shared_ptr<DownloadManaging> m_downloader;
    std::shared_ptr<InstallerManaging> m_installer;
    std::shared_ptr<AnalyticsReporting> m_analytics;
    std::shared_ptr<NetworkMonitoring> m_networkMonitor;
    int m_checksumRetries = 0;
    std::optional<DownloadedArchive> m_downloadedArchive;
    std::optional<ReleaseInfo> m_releaseInfo;
    QString m_campaignID = QStringLiteral("direct");
    std::optional<QDateTime> m_installStartTime;

    FlowEnvironment m_environment;
    SystemVersion m_minimumSystemVersion;
    // Shared with the progress callback, which may run on any thread.
    struct ProgressRoute;
    std::shared_ptr<ProgressRoute> m_progressRoute;
    quint64 m_lastCall = 0;
    // A pause is being awaited; a network return meanwhile is acted on once it has returned.
    bool m_pausing = false;
    bool m_restoredWhilePausing = false;
    bool m_closing = false;
    // Finished when the installation now awaited returns; none while no installation runs.
    std::shared_ptr<QPromise<void>> m_runningInstall;
};

}  // namespace kelpa
