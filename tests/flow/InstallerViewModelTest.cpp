#include "FlowTestFixture.h"

#include "flow/FlowEvents.h"
#include "support/Settings.h"
#include "support/Text.h"

#include <QThread>

#include <cerrno>
#include <thread>

using namespace kelpa;
using namespace kelpa::test;
using Strings = std::vector<std::string>;

namespace {

Strings concat(std::initializer_list<Strings> parts) {
    Strings all;
    for (const Strings& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

const Strings checksPassed = {"initializing", "checkingSystem", "checkingNetwork", "checkingDisk",
                              "checkingExistingInstall", "fetchingRelease"};
const Strings callsToFetch = {"isOperatingSystemAtLeast 12.0.0", "checkChipSupport", "isCurrentlyConnected",
                              "checkDiskSpace", "fetchReleaseInfo"};
const Strings callsToComplete = {"sha512Base64", "installApp", "removeDownloadedFile", "launchInstalledApp",
                                 "wait 1000 ms", "terminate"};

DownloadProgress progress(qint64 written, qint64 total) {
    return {written, total, 1000.0, QDateTime()};
}

ErrorPtr notConnected() {
    return urlError(UrlErrorCode::notConnectedToInternet);
}

// One road through the flow with synchronous fakes: what the test arranges, and the states, events
// and calls that must follow.
struct RoadCase {
    std::string name;
    std::function<void(FlowTest&)> arrange;
    Strings states;
    Strings events;
    Strings calls;
};

void downloadsArchive(FlowTest& f) {
    f.downloader->startResults.push_back(DownloadOutcome::file(archiveUrl(1)));
}

class FlowRoadTest : public FlowTest, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(FlowRoadTest, StatesEventsAndCallsFollowTheRoad) {
    GetParam().arrange(*this);
    runStart();
    EXPECT_EQ(described, GetParam().states);
    EXPECT_EQ(analytics->actions(), GetParam().events);
    EXPECT_EQ(log, GetParam().calls);
    // A failed flow leaves no archive on record; one that reached the installation removed it.
    if (vm->state().kind() == InstallState::Kind::failed) {
        EXPECT_FALSE(vm->downloadedFileURL());
    }
}

const std::vector<RoadCase> roads = {
    {"Installs",
     downloadsArchive,
     concat({checksPassed, {"verifying", "installing", "completed"}}),
     {"installer_launched", "download_started", "download_completed", "install_completed"},
     concat({callsToFetch, {"startDownload"}, callsToComplete})},
    {"OlderSystemStopsBeforeTheProcessorCheck",
     [](FlowTest& f) { f.systemSupported = false; },
     {"initializing", "checkingSystem", "failed(unsupportedMacOSVersion)"},
     {},
     {"isOperatingSystemAtLeast 12.0.0"}},
    {"NoArmProcessor",
     [](FlowTest& f) { f.installer->chipResult = failure(InstallerError::unsupportedChip().toError()); },
     {"initializing", "checkingSystem", "failed(unsupportedChip)"},
     {},
     {"isOperatingSystemAtLeast 12.0.0", "checkChipSupport"}},
    {"ProcessorQueryFailingWithAnotherErrorIsWrapped",
     [](FlowTest& f) { f.installer->chipResult = failure(posixError(EIO)); },
     {"initializing", "checkingSystem", "failed(downloadFailed)"},
     {},
     {"isOperatingSystemAtLeast 12.0.0", "checkChipSupport"}},
    {"NoNetworkCallsNothingFurther",
     [](FlowTest& f) { f.monitor->connected = false; },
     {"initializing", "checkingSystem", "checkingNetwork", "failed(noNetwork)"},
     {},
     {"isOperatingSystemAtLeast 12.0.0", "checkChipSupport", "isCurrentlyConnected"}},
    {"TooLittleDiskSpace",
     [](FlowTest& f) { f.installer->diskResult = failure(InstallerError::insufficientDiskSpace(1000).toError()); },
     {"initializing", "checkingSystem", "checkingNetwork", "checkingDisk", "failed(insufficientDiskSpace)"},
     {},
     {"isOperatingSystemAtLeast 12.0.0", "checkChipSupport", "isCurrentlyConnected", "checkDiskSpace"}},
    {"FreeSpaceQueryFailing",
     [](FlowTest& f) { f.installer->diskResult = failure(posixError(ENOENT)); },
     {"initializing", "checkingSystem", "checkingNetwork", "checkingDisk", "failed(downloadFailed)"},
     {},
     {"isOperatingSystemAtLeast 12.0.0", "checkChipSupport", "isCurrentlyConnected", "checkDiskSpace"}},
    {"ThreeManifestFailures",
     [](FlowTest& f) {
         for (int i = 0; i < 3; ++i) f.downloader->fetchResults.push_back(failure(urlError(UrlErrorCode::timedOut)));
     },
     concat({checksPassed, {"failed(serverUnreachable)"}}),
     {"installer_launched"},
     concat({callsToFetch, {"wait 5000 ms", "fetchReleaseInfo", "wait 5000 ms", "fetchReleaseInfo"}})},
    {"DownloadFailingWithInstallerErrorKeepsIt",
     [](FlowTest& f) {
         f.downloader->startResults.push_back(
             DownloadOutcome::failed(InstallerError::downloadFailed(notConnected()).toError()));
     },
     concat({checksPassed, {"failed(downloadFailed)"}}),
     {"installer_launched", "download_started", "download_failed"},
     concat({callsToFetch, {"startDownload"}})},
    {"DownloadFailingWithPlatformErrorIsWrapped",
     [](FlowTest& f) { f.downloader->startResults.push_back(DownloadOutcome::failed(posixError(ENOSPC))); },
     concat({checksPassed, {"failed(downloadFailed)"}}),
     {"installer_launched", "download_started", "download_failed"},
     concat({callsToFetch, {"startDownload"}})},
    {"UnreadableArchive",
     [](FlowTest& f) {
         downloadsArchive(f);
         f.digests.push_back(failure(posixError(EACCES)));
     },
     concat({checksPassed, {"verifying", "failed(checksumMismatch)"}}),
     {"installer_launched", "download_started", "download_completed"},
     concat({callsToFetch, {"startDownload", "sha512Base64", "removeDownloadedFile"}})},
    {"InstallationFailingWithInstallerErrorKeepsIt",
     [](FlowTest& f) {
         downloadsArchive(f);
         f.installer->installResult = failure(InstallerError::extractionFailed().toError());
     },
     concat({checksPassed, {"verifying", "installing", "failed(extractionFailed)"}}),
     {"installer_launched", "download_started", "download_completed", "install_failed"},
     concat({callsToFetch, {"startDownload", "sha512Base64", "installApp", "removeDownloadedFile"}})},
    {"InstallationFailingWithPlatformErrorIsWrapped",
     [](FlowTest& f) {
         downloadsArchive(f);
         f.installer->installResult = failure(posixError(EACCES));
     },
     concat({checksPassed, {"verifying", "installing", "failed(copyToApplicationsFailed)"}}),
     {"installer_launched", "download_started", "download_completed", "install_failed"},
     concat({callsToFetch, {"startDownload", "sha512Base64", "installApp", "removeDownloadedFile"}})},
};

INSTANTIATE_TEST_SUITE_P(Roads, FlowRoadTest, ::testing::ValuesIn(roads),
                         [](const auto& row) { return row.param.name; });

TEST_F(FlowTest, PassesTheFixedDiskRequirementAndTheReleaseToTheServices) {
    downloadsArchive(*this);
    runStart();
    EXPECT_EQ(installer->diskRequests, std::vector<qint64>{settings::requiredDiskSpaceBytes});
    ASSERT_EQ(downloader->startCalls.size(), 1u);
    EXPECT_EQ(downloader->startCalls[0].first, sampleRelease().downloadURL);
    EXPECT_EQ(downloader->startCalls[0].second, std::optional<qint64>(104857600));
    EXPECT_EQ(hashed, std::vector<QUrl>{archiveUrl(1)});
    EXPECT_EQ(installer->installed, std::vector<QUrl>{archiveUrl(1)});
    EXPECT_EQ(installer->removed, std::vector<QUrl>{archiveUrl(1)});
    EXPECT_EQ(vm->downloadedFileURL(), std::optional<QUrl>(archiveUrl(1)));  // kept after completion
    EXPECT_EQ(vm->campaignID(), QStringLiteral("spring24"));
}

TEST_F(FlowTest, MinimumSystemVersionIsAConstructorValue) {
    FlowEnvironment environment;
    std::vector<int> asked;
    environment.sha512Base64 = [](const QUrl&) -> Result<QString> { return QString(); };
    environment.isOperatingSystemAtLeast = [&](OperatingSystemVersion v) {
        asked = {v.major, v.minor, v.patch};
        return false;
    };
    InstallerViewModel other(downloader, installer, analytics, monitor, environment, {5, 4, 0});
    runFor(other.start());
    EXPECT_EQ(asked, (std::vector<int>{5, 4, 0}));
}

TEST_F(FlowTest, ManifestFailingTwiceThenSucceedingStartsTheDownloadTenSecondsLater) {
    for (int i = 0; i < 2; ++i) downloader->fetchResults.push_back(failure(urlError(UrlErrorCode::cannotFindHost)));
    QDateTime enteredFetching;
    QDateTime startedDownload;
    QObject::connect(vm.get(), &InstallerViewModel::stateChanged, vm.get(), [&](const InstallState& state) {
        if (state.kind() == InstallState::Kind::fetchingRelease) enteredFetching = clock.now;
    });
    downloader->onStart = [&] { startedDownload = clock.now; };
    downloadsArchive(*this);
    runStart();
    EXPECT_EQ(downloader->fetchCount, 3);
    EXPECT_EQ(enteredFetching.msecsTo(startedDownload), 10000);
    EXPECT_EQ(vm->state().kind(), InstallState::Kind::completed);
    EXPECT_EQ(log, concat({callsToFetch, {"wait 5000 ms", "fetchReleaseInfo", "wait 5000 ms", "fetchReleaseInfo",
                                          "startDownload"},
                           callsToComplete}));
}

TEST_F(FlowTest, TwoDigestMismatchesThenAMatchDownloadThreeTimes) {
    for (int n = 1; n <= 3; ++n) downloader->startResults.push_back(DownloadOutcome::file(archiveUrl(n)));
    digests = {QStringLiteral("wrong"), QStringLiteral("digest-2.3.0 "), QStringLiteral("digest-2.3.0")};
    runStart();
    EXPECT_EQ(vm->checksumRetries(), 2);
    EXPECT_EQ(downloader->fetchCount, 3);
    EXPECT_EQ(described, concat({checksPassed, {"verifying", "fetchingRelease", "verifying", "fetchingRelease",
                                                "verifying", "installing", "completed"}}));
    EXPECT_EQ(analytics->actions(), (Strings{"installer_launched", "download_started", "download_completed",
                                             "download_started", "download_completed", "download_started",
                                             "download_completed", "install_completed"}));
    // Each mismatched archive is removed before the next pass; the installed one after installing.
    EXPECT_EQ(installer->removed, (std::vector<QUrl>{archiveUrl(1), archiveUrl(2), archiveUrl(3)}));
    EXPECT_EQ(installer->installed, std::vector<QUrl>{archiveUrl(3)});
}

TEST_F(FlowTest, ThirdDigestMismatchFailsAndDeletesTheArchive) {
    for (int n = 1; n <= 3; ++n) downloader->startResults.push_back(DownloadOutcome::file(archiveUrl(n)));
    digests = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("DIGEST-2.3.0")};
    runStart();
    EXPECT_EQ(vm->checksumRetries(), 2);
    EXPECT_EQ(downloader->fetchCount, 3);
    EXPECT_EQ(described.back(), "failed(checksumMismatch)");
    EXPECT_EQ(installer->removed, (std::vector<QUrl>{archiveUrl(1), archiveUrl(2), archiveUrl(3)}));
    EXPECT_FALSE(vm->downloadedFileURL());
    EXPECT_TRUE(installer->installed.empty());
    EXPECT_EQ(analytics->actions().back(), "download_completed");  // a verification failure sends nothing
}

TEST_F(FlowTest, ProgressReportsBecomeDownloadingStatesFromAnyThread) {
    auto flow = vm->start();
    ASSERT_TRUE(downloader->transfers.anyWaiting());
    EXPECT_EQ(described.back(), "fetchingRelease");  // no progress yet
    std::thread worker([&] { downloader->onProgress(progress(10, 100)); });
    worker.join();
    downloader->onProgress(progress(10, 100));  // the same value again is announced again
    EXPECT_EQ(described.back(), "fetchingRelease");  // handled later, on the main thread
    drainEvents();
    ASSERT_EQ(described.size(), checksPassed.size() + 2);
    for (const InstallState& state : {states[states.size() - 2], states.back()}) {
        EXPECT_EQ(state.version(), QStringLiteral("2.3.0"));
        EXPECT_EQ(state.progress(), std::optional<DownloadProgress>(progress(10, 100)));
    }
    downloader->transfers.completeLatest(DownloadOutcome::file(archiveUrl(1)));
    EXPECT_TRUE(runFor(std::move(flow)));
    EXPECT_EQ(vm->state().kind(), InstallState::Kind::completed);
}

TEST_F(FlowTest, NetworkLossWhileDownloadingPausesAndTheReturnResumes) {
    auto flow = vm->start();
    downloader->onProgress(progress(30, 100));
    drainEvents();
    downloader->onNetworkLost();
    drainEvents();
    EXPECT_EQ(downloader->pauseCount, 1);
    EXPECT_EQ(described.back(), "waitingForNetwork");
    EXPECT_EQ(vm->state().progress(), std::optional<DownloadProgress>(progress(30, 100)));
    // The start() call ended detached and continued nothing.
    EXPECT_TRUE(flow.isReady());
    EXPECT_TRUE(hashed.empty());

    downloader->onNetworkRestored();
    drainEvents();
    EXPECT_EQ(downloader->resumeCount, 1);
    EXPECT_EQ(described.back(), "resuming");
    EXPECT_EQ(vm->state().progress(), std::optional<DownloadProgress>(progress(30, 100)));
    downloader->onProgress(progress(60, 100));
    drainEvents();
    downloader->transfers.completeLatest(DownloadOutcome::file(archiveUrl(7)));
    drainEvents();

    EXPECT_EQ(described, concat({checksPassed, {"downloading", "waitingForNetwork", "resuming", "downloading",
                                                "verifying", "installing", "completed"}}));
    EXPECT_EQ(analytics->actions(),
              (Strings{"installer_launched", "download_started", "download_resumed", "install_completed"}));
    EXPECT_EQ(hashed, std::vector<QUrl>{archiveUrl(7)});
    EXPECT_EQ(installer->installed, std::vector<QUrl>{archiveUrl(7)});
    EXPECT_EQ(log.back(), "terminate");
}

TEST_F(FlowTest, NetworkLossBeforeTheFirstProgressReportIsIgnored) {
    auto flow = vm->start();
    downloader->onNetworkLost();
    drainEvents();
    EXPECT_EQ(downloader->pauseCount, 0);
    EXPECT_EQ(described.back(), "fetchingRelease");
    downloader->transfers.completeLatest(
        DownloadOutcome::failed(InstallerError::downloadFailed(notConnected()).toError()));
    EXPECT_TRUE(runFor(std::move(flow)));
    drainEvents();
    EXPECT_EQ(described.back(), "failed(downloadFailed)");
    EXPECT_EQ(analytics->actions().back(), "download_failed");
}

TEST_F(FlowTest, NetworkReturnOutsideWaitingForNetworkIsIgnored) {
    auto flow = vm->start();
    downloader->onProgress(progress(1, 2));
    downloader->onNetworkRestored();
    drainEvents();
    EXPECT_EQ(downloader->resumeCount, 0);
    EXPECT_EQ(described.back(), "downloading");
}

TEST_F(FlowTest, FailedResumeIsAlwaysWrapped) {
    auto flow = vm->start();
    downloader->onProgress(progress(5, 10));
    drainEvents();
    downloader->onNetworkLost();
    drainEvents();
    // Nothing stored to continue from: the manager's own InstallerError, wrapped once more.
    const ErrorPtr cancelled = urlError(UrlErrorCode::cancelled);
    downloader->resumeResults.push_back(DownloadOutcome::failed(InstallerError::downloadFailed(cancelled).toError()));
    downloader->onNetworkRestored();
    drainEvents();
    ASSERT_EQ(vm->state().kind(), InstallState::Kind::failed);
    const InstallerError& error = *vm->state().error();
    EXPECT_EQ(error.kind(), InstallerError::Kind::downloadFailed);
    ASSERT_TRUE(asInstallerError(error.underlying()));
    EXPECT_EQ(asInstallerError(error.underlying())->kind(), InstallerError::Kind::downloadFailed);
    EXPECT_EQ(error.message(), cancelled->localizedDescription());
    EXPECT_EQ(analytics->actions(), (Strings{"installer_launched", "download_started", "download_resumed",
                                             "download_failed"}));
    // The nested cause is reported by its innermost code, matching the message.
    const RecordedEvent* failed = event("download_failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(std::get<qint64>(*failed->find("error_code")), static_cast<qint64>(UrlErrorCode::cancelled));
    EXPECT_EQ(std::get<QString>(*failed->find("error_message")), cancelled->localizedDescription());
}

TEST_F(FlowTest, SecondLossAfterResumingProducesASecondAbandonedCall) {
    auto flow = vm->start();
    for (int round = 0; round < 2; ++round) {
        downloader->onProgress(progress(10 * (round + 1), 100));
        drainEvents();
        downloader->onNetworkLost();
        drainEvents();
        downloader->onNetworkRestored();
        drainEvents();
    }
    EXPECT_EQ(downloader->pauseCount, 2);
    EXPECT_EQ(downloader->resumeCount, 2);
    downloader->transfers.completeLatest(DownloadOutcome::file(archiveUrl(2)));
    drainEvents();
    EXPECT_EQ(hashed, std::vector<QUrl>{archiveUrl(2)});
    EXPECT_EQ(vm->state().kind(), InstallState::Kind::completed);
    EXPECT_EQ(analytics->actions(), (Strings{"installer_launched", "download_started", "download_resumed",
                                             "download_resumed", "install_completed"}));
}

// A report queued before the pause stopped the transfer arrives after waitingForNetwork; it must not
// hide the wait from the network's return.
TEST_F(FlowTest, StaleProgressAfterThePauseKeepsWaitingForNetwork) {
    auto flow = vm->start();
    downloader->onProgress(progress(30, 100));
    drainEvents();
    downloader->duringPause = [&] { downloader->onProgress(progress(31, 100)); };
    downloader->onNetworkLost();
    drainEvents();
    EXPECT_EQ(described.back(), "waitingForNetwork");
    downloader->onNetworkRestored();
    drainEvents();
    EXPECT_EQ(downloader->resumeCount, 1);
}

TEST_F(FlowTest, ProgressAfterTheFlowMovedOnIsDropped) {
    downloader->startResults.push_back(DownloadOutcome::failed(notConnected()));
    runStart();
    downloader->onProgress(progress(50, 100));
    drainEvents();
    EXPECT_EQ(described.back(), "failed(downloadFailed)");
}

TEST_F(FlowTest, NetworkReturnDuringThePauseResumesOnceThePauseHasReturned) {
    auto flow = vm->start();
    downloader->onProgress(progress(30, 100));
    drainEvents();
    downloader->holdPause = true;
    downloader->onNetworkLost();
    drainEvents();
    ASSERT_TRUE(downloader->pauseWaiting());
    downloader->onNetworkRestored();
    drainEvents();
    EXPECT_EQ(downloader->resumeCount, 0);
    downloader->releasePause();
    drainEvents();
    EXPECT_EQ(downloader->resumeCount, 1);
    EXPECT_EQ(described.back(), "resuming");
    EXPECT_EQ(analytics->actions().back(), "download_resumed");
}

TEST_F(FlowTest, LossReturnAndLossDuringThePauseKeepsWaiting) {
    auto flow = vm->start();
    downloader->onProgress(progress(30, 100));
    drainEvents();
    downloader->holdPause = true;
    downloader->onNetworkLost();
    drainEvents();
    downloader->onNetworkRestored();
    downloader->onNetworkLost();
    drainEvents();
    downloader->releasePause();
    drainEvents();
    EXPECT_EQ(downloader->pauseCount, 1);
    EXPECT_EQ(downloader->resumeCount, 0);
    EXPECT_EQ(described.back(), "waitingForNetwork");
}

// The archive was delivered just before the pause reached the transfer: the flow has moved on to
// the installation, which the pause's return must leave alone.
TEST_F(FlowTest, TransferEndingBeforeThePauseReturnsIsNotTurnedIntoAWait) {
    auto flow = vm->start();
    downloader->onProgress(progress(99, 100));
    drainEvents();
    auto transfer = downloader->transfers.latest();
    downloader->holdPause = true;
    installer->installResult.reset();
    // The pause of this fake abandons the latest waiting call; take it out of reach first.
    downloader->transfers = {};
    downloader->onNetworkLost();
    drainEvents();
    transfer->complete(DownloadOutcome::file(archiveUrl(1)));
    EXPECT_EQ(described.back(), "installing");
    downloader->releasePause();
    drainEvents();
    EXPECT_EQ(described.back(), "installing");
    installer->installs.completeLatest(Result<void>());
    drainEvents();
    EXPECT_EQ(described.back(), "completed");
}

TEST_F(FlowTest, AnalyticsThatNeverReturnsDoesNotDelayCompletion) {
    analytics->neverReturn = true;
    downloadsArchive(*this);
    runStart();
    EXPECT_EQ(vm->state().kind(), InstallState::Kind::completed);
    EXPECT_EQ(log.back(), "terminate");
    EXPECT_EQ(analytics->actions().size(), 4u);
    EXPECT_TRUE(analytics->waiting.anyWaiting());
}

TEST_F(FlowTest, EventsStartAfterTheFlowMovesOnAndNeverForAGoneViewModel) {
    downloader->startResults.push_back(DownloadOutcome::failed(notConnected()));
    runFor(vm->start());
    EXPECT_TRUE(analytics->events.empty());  // queued, not sent inline
    vm.reset();
    drainEvents();
    EXPECT_TRUE(analytics->events.empty());
}

TEST_F(FlowTest, ViewModelDestroyedDuringADownloadIsNotTouchedWhenTheCallEnds) {
    auto flow = vm->start();
    ASSERT_TRUE(downloader->transfers.anyWaiting());
    vm.reset();
    downloader->transfers.completeLatest(DownloadOutcome::file(archiveUrl(1)));
    EXPECT_TRUE(flow.isReady());
    EXPECT_TRUE(installer->removed.empty());
    downloader->onProgress(progress(1, 2));  // the callbacks outlive it harmlessly
    drainEvents();
}

TEST_F(FlowTest, CampaignFallsBackToDirect) {
    campaign.reset();
    downloadsArchive(*this);
    runStart();
    EXPECT_EQ(vm->campaignID(), QStringLiteral("direct"));
    for (const RecordedEvent& recorded : analytics->events)
        EXPECT_EQ(std::get<QString>(*recorded.find("campaign_id")), QStringLiteral("direct"));
}

TEST_F(FlowTest, ReinstallPromptIsAnnouncedOnEveryAssignmentAndNeverRaisedByTheFlow) {
    std::vector<bool> seen;
    QObject::connect(vm.get(), &InstallerViewModel::showReinstallPromptChanged, vm.get(),
                     [&](bool show) { seen.push_back(show); });
    downloadsArchive(*this);
    runStart();
    EXPECT_TRUE(seen.empty());
    vm->setShowReinstallPrompt(false);
    vm->setShowReinstallPrompt(false);
    EXPECT_EQ(seen, (std::vector<bool>{false, false}));
}

// ---- Event parameters as the flow sends them

TEST_F(FlowTest, SuccessfulRunSendsTheDocumentedParameterMaps) {
    downloader->fetchResults.push_back(ReleaseInfo{QStringLiteral("2.3.0"), sampleRelease().downloadURL,
                                                   QStringLiteral("digest-2.3.0"), 1572864});
    auto flow = vm->start();
    clock.advance(59900);
    downloader->transfers.completeLatest(DownloadOutcome::file(archiveUrl(1)));
    runFor(std::move(flow));
    drainEvents();
    auto text = [](const char* s) { return EventValue(QString::fromUtf8(s)); };
    const QString campaignID = QStringLiteral("spring24");
    ASSERT_EQ(analytics->events.size(), 4u);
    for (const RecordedEvent& recorded : analytics->events) EXPECT_EQ(recorded.name, QStringLiteral("stub_install"));
    EXPECT_EQ(analytics->events[0].params,
              (EventParams{{QStringLiteral("action"), text("installer_launched")},
                           {QStringLiteral("campaign_id"), campaignID}}));
    EXPECT_EQ(analytics->events[1].params,
              (EventParams{{QStringLiteral("action"), text("download_started")},
                           {QStringLiteral("campaign_id"), campaignID},
                           {QStringLiteral("kelpa_version"), text("2.3.0")},
                           {QStringLiteral("file_size_mb"), text("1.5")}}));
    EXPECT_EQ(analytics->events[2].params,
              (EventParams{{QStringLiteral("action"), text("download_completed")},
                           {QStringLiteral("campaign_id"), campaignID},
                           {QStringLiteral("download_duration_sec"), qint64(59)},
                           {QStringLiteral("file_size_mb"), text("1.5")}}));
    // The total runs from start() to the end of the installation: the 59.9 s of the download here.
    EXPECT_EQ(analytics->events[3].params,
              (EventParams{{QStringLiteral("action"), text("install_completed")},
                           {QStringLiteral("campaign_id"), campaignID},
                           {QStringLiteral("total_duration_sec"), qint64(59)}}));
}

TEST_F(FlowTest, ManifestWithoutSizeReportsZeroMebibytes) {
    downloader->fetchResults.push_back(ReleaseInfo{QStringLiteral("2.3.0"), sampleRelease().downloadURL,
                                                   QStringLiteral("digest-2.3.0"), std::nullopt});
    downloadsArchive(*this);
    runStart();
    EXPECT_EQ(std::get<QString>(*event("download_started")->find("file_size_mb")), QStringLiteral("0.0"));
    EXPECT_EQ(std::get<QString>(*event("download_completed")->find("file_size_mb")), QStringLiteral("0.0"));
    EXPECT_EQ(downloader->startCalls[0].second, std::nullopt);
}

struct FailureEventCase {
    std::string name;
    std::function<void(FlowTest&)> arrange;
    std::string action;
    QString type;
    qint64 code;
    std::function<QString()> message;
};

class FlowFailureEventTest : public FlowTest, public ::testing::WithParamInterface<FailureEventCase> {};

TEST_P(FlowFailureEventTest, CarriesTheFailureParameters) {
    GetParam().arrange(*this);
    runStart();
    const RecordedEvent* failed = event(GetParam().action);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->params.size(), 5);
    EXPECT_EQ(std::get<QString>(*failed->find("error_type")), GetParam().type);
    EXPECT_EQ(std::get<qint64>(*failed->find("error_code")), GetParam().code);
    EXPECT_EQ(std::get<QString>(*failed->find("error_message")), GetParam().message());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FlowFailureEventTest,
    ::testing::Values(
        FailureEventCase{"OfflineBeforeFirstProgress",
                         [](FlowTest& f) {
                             f.downloader->startResults.push_back(
                                 DownloadOutcome::failed(InstallerError::downloadFailed(notConnected()).toError()));
                         },
                         "download_failed", QStringLiteral("unknown"), -1009,
                         [] { return urlErrorDescription(UrlErrorCode::notConnectedToInternet); }},
        FailureEventCase{"ExtractionFailure",
                         [](FlowTest& f) {
                             downloadsArchive(f);
                             f.installer->installResult = failure(InstallerError::extractionFailed().toError());
                         },
                         "install_failed", QStringLiteral("corrupted"), -1,
                         [] { return localized("stub_verify_failed"); }},
        FailureEventCase{"CopyRefusedWithPlatformError",
                         [](FlowTest& f) {
                             downloadsArchive(f);
                             f.installer->installResult =
                                 failure(posixError(EACCES, QStringLiteral("cp '/Applications/kelpa.app'")));
                         },
                         "install_failed", QStringLiteral("permission"), EACCES,
                         [] { return posixError(EACCES, QStringLiteral("cp '/Applications/kelpa.app'"))
                                  ->localizedDescription(); }}),
    [](const auto& row) { return row.param.name; });

}  // namespace
