/*
 * Drives the view model through installer flows on fakes and checks what shows outside: published
 * states, analytics events, service calls, and archives removed or installed. Straight runs queue
 * their results first and go through in one runStart(). Runs that need a network loss, a late
 * report or a close in the middle leave the transfer waiting and apply Step values one by one,
 * draining the event loop between them. The order of steps matters, because the flow handles
 * progress reports and analytics as queued work. The expected lists are joined from shared
 * constants that stand above the tables using them.
 */
#include "FlowTestFixture.h"

#include "flow/FlowEvents.h"
#include "flow/ReleaseSignatureError.h"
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

// These constants are built at program start in the order they stand here, and the tables further
// down copy them while being built themselves; moving them to another source would leave that
// order open. The list ends with fetchingRelease, which a pass publishes once before its first
// fetch; retries of the fetch do not publish it again.
const Strings checksPassed = {"initializing", "checkingSystem",          "checkingNetwork",
                              "checkingDisk", "checkingExistingInstall", "fetchingRelease"};
// The calls up to the first fetch. checkingSystem accounts for two of them, while initializing and
// checkingExistingInstall leave no entry, so five calls go with the six states above.
const Strings callsToFetch = {"isOperatingSystemAtLeast 12.0.0", "checkChipSupport", "isCurrentlyConnected",
                              "checkDiskSpace", "fetchReleaseInfo"};
// The archive is removed before the application is launched, and terminate comes one second of
// fake time after the launch.
const Strings callsToComplete = {"installApp", "removeDownloadedFile", "launchInstalledApp", "wait 1000 ms",
                                 "terminate"};

// The last two members are constant, so two calls with the same counts give equal values and a
// state's progress can be compared with a freshly made one.
DownloadProgress progress(qint64 written, qint64 total) {
    return {written, total, 1000.0, QDateTime()};
}

ErrorPtr notConnected() {
    return urlError(UrlErrorCode::notConnectedToInternet);
}

// Makes the error type that the flow tells apart from transport errors when its attempts to fetch
// the manifest have failed.
ErrorPtr signatureFailure(ReleaseSignatureError::Check check) {
    return std::make_shared<ReleaseSignatureError>(check);
}

// One road through the flow with synchronous fakes: what the test arranges, and the states, events
// and calls that must follow.
struct RoadCase {
    std::string name;
    // Runs on the fixture after its set-up and before start(), so it can set flags and queue
    // results but cannot react to the run.
    std::function<void(FlowTest&)> arrange;
    Strings states;
    Strings events;
    Strings calls;
};

void downloadsArchive(FlowTest& f) {
    // A queued result makes the start call end at once. The digest is taken from digests now, not
    // when the transfer ends, so a row that wants another digest has to push it before calling
    // this.
    f.downloader->startResults.push_back(f.nextDelivered(1));
}

class FlowRoadTest : public FlowTest, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(FlowRoadTest, StatesEventsAndCallsFollowTheRoad) {
    // The three lists are compared whole, so a call too many, a repeated state or an event out of
    // order fails the row just as a missing one does.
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

// Each row gives a name, the arrangement and the expected states, events and calls. Roads that
// stop during the checks expect no analytics event; installer_launched first shows up in roads
// that reach the manifest. A check that fails with an InstallerError keeps its kind, whereas
// another error, such as EIO from the processor query, ends as downloadFailed. Where no fetch
// result is queued, the fake supplies a release by itself.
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
     [](FlowTest& f) { f.monitor->currentlyConnected = false; },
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
         // Three is the number of attempts in one pass: two pauses of 5000 ms lie between them,
         // and the third failure ends the flow without another wait.
         for (int i = 0; i < 3; ++i) f.downloader->fetchResults.push_back(failure(urlError(UrlErrorCode::timedOut)));
     },
     concat({checksPassed, {"failed(serverUnreachable)"}}),
     {"installer_launched"},
     concat({callsToFetch, {"wait 5000 ms", "fetchReleaseInfo", "wait 5000 ms", "fetchReleaseInfo"}})},
    // A manifest whose signature never checks out is a release that cannot be verified: nothing is
    // downloaded and the failure is reported, unlike an unreachable server. The failure carries the
    // last check (UnverifiedReleaseCarriesTheLastCheck).
    {"ThreeSignatureFailuresAreAnUnverifiedRelease",
     [](FlowTest& f) {
         // Three different checks fail, so the attempts need not agree on the reason; it is enough
         // that each was a signature failure.
         f.downloader->fetchResults.push_back(failure(signatureFailure(ReleaseSignatureError::Check::missing)));
         f.downloader->fetchResults.push_back(failure(signatureFailure(ReleaseSignatureError::Check::malformed)));
         f.downloader->fetchResults.push_back(failure(signatureFailure(ReleaseSignatureError::Check::unverified)));
     },
     concat({checksPassed, {"failed(downloadFailed)"}}),
     {"installer_launched", "download_failed"},
     concat({callsToFetch, {"wait 5000 ms", "fetchReleaseInfo", "wait 5000 ms", "fetchReleaseInfo"}})},
    {"SignatureFailuresMixedWithAnUnreachableServerAreAnUnreachableServer",
     [](FlowTest& f) {
         f.downloader->fetchResults.push_back(failure(signatureFailure(ReleaseSignatureError::Check::unverified)));
         // One transport error among the attempts changes the verdict to serverUnreachable,
         // although the last attempt failed on the signature. No download_failed event is sent
         // then.
         f.downloader->fetchResults.push_back(failure(urlError(UrlErrorCode::timedOut)));
         f.downloader->fetchResults.push_back(failure(signatureFailure(ReleaseSignatureError::Check::unverified)));
     },
     concat({checksPassed, {"failed(serverUnreachable)"}}),
     {"installer_launched"},
     concat({callsToFetch, {"wait 5000 ms", "fetchReleaseInfo", "wait 5000 ms", "fetchReleaseInfo"}})},
    {"SignatureCatchingUpOnTheSecondAttemptInstalls",
     [](FlowTest& f) {
         // With one failure queued, the second attempt gets the fake's own release, and the retry
         // costs a single pause.
         f.downloader->fetchResults.push_back(failure(signatureFailure(ReleaseSignatureError::Check::unverified)));
         downloadsArchive(f);
     },
     concat({checksPassed, {"verifying", "installing", "completed"}}),
     {"installer_launched", "download_started", "download_completed", "install_completed"},
     concat({callsToFetch, {"wait 5000 ms", "fetchReleaseInfo", "startDownload"}, callsToComplete})},
    {"DownloadFailingWithInstallerErrorKeepsIt",
     [](FlowTest& f) {
         // The expected kind alone cannot show whether the error was wrapped again, since a
         // wrapped one is downloadFailed too; StartFailingWithItsOwnInstallerErrorShowsItUnchanged
         // settles that with another kind.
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
    // The transfer could not read its bytes back: no digest came with the archive.
    {"ArchiveWithoutADigest",
     [](FlowTest& f) {
         // Pushed before downloadsArchive() takes it. A null digest fails the flow at once: no
         // second manifest is fetched, unlike a digest that is present but wrong, which gets up to
         // two further passes.
         f.digests.push_back(QString());
         downloadsArchive(f);
     },
     concat({checksPassed, {"verifying", "failed(checksumMismatch)"}}),
     {"installer_launched", "download_started", "download_completed"},
     concat({callsToFetch, {"startDownload", "removeDownloadedFile"}})},
    {"InstallationFailingWithInstallerErrorKeepsIt",
     [](FlowTest& f) {
         downloadsArchive(f);
         // The archive is removed after a failed installation too, but launchInstalledApp and
         // terminate are not called.
         f.installer->installResult = failure(InstallerError::extractionFailed().toError());
     },
     concat({checksPassed, {"verifying", "installing", "failed(extractionFailed)"}}),
     {"installer_launched", "download_started", "download_completed", "install_failed"},
     concat({callsToFetch, {"startDownload", "installApp", "removeDownloadedFile"}})},
    {"InstallationFailingWithPlatformErrorIsWrapped",
     [](FlowTest& f) {
         downloadsArchive(f);
         // A platform error from the installation becomes copyToApplicationsFailed, whereas one
         // from a transfer becomes downloadFailed.
         f.installer->installResult = failure(posixError(EACCES));
     },
     concat({checksPassed, {"verifying", "installing", "failed(copyToApplicationsFailed)"}}),
     {"installer_launched", "download_started", "download_completed", "install_failed"},
     concat({callsToFetch, {"startDownload", "installApp", "removeDownloadedFile"}})},
};

INSTANTIATE_TEST_SUITE_P(Roads, FlowRoadTest, ::testing::ValuesIn(roads),
                         [](const auto& row) { return row.param.name; });

TEST_F(FlowTest, PassesTheFixedDiskRequirementAndTheReleaseToTheServices) {
    downloadsArchive(*this);
    runStart();
    // The amount is a fixed setting and cannot depend on the manifest, because the disk is checked
    // before the release is fetched.
    EXPECT_EQ(installer->diskRequests, std::vector<qint64>{settings::requiredDiskSpaceBytes});
    ASSERT_EQ(downloader->startCalls.size(), 1u);
    EXPECT_EQ(downloader->startCalls[0].first, sampleRelease().downloadURL);
    // 104857600 is 100 * 1048576, that is 100 MiB. The size travels as an optional because a
    // manifest may come without one.
    EXPECT_EQ(downloader->startCalls[0].second, std::optional<qint64>(104857600));
    // The installation gets the very value the transfer delivered: file, identity and digest.
    EXPECT_EQ(installer->installedArchives, std::vector<DownloadedArchive>{deliveredArchive(1)});
    EXPECT_EQ(installer->removed, std::vector<QUrl>{archiveUrl(1)});
    EXPECT_EQ(vm->downloadedFileURL(), std::optional<QUrl>(archiveUrl(1)));  // kept after completion
    EXPECT_EQ(vm->campaignID(), QStringLiteral("spring24"));
}

TEST_F(FlowTest, MinimumSystemVersionIsAConstructorValue) {
    FlowEnvironment environment;
    std::vector<int> asked;
    environment.isOperatingSystemAtLeast = [&](SystemVersion v) {
        asked = {v.major, v.minor, v.patch};
        // Answering false stops the flow at the system check, so no transfer or installation is
        // started on the shared fakes.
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
        // Set once in this run, since retries do not publish the state again. The time from here
        // to the start of the transfer is therefore both pauses, 2 * 5000 ms = 10000 ms of fake
        // time.
        if (state.kind() == InstallState::Kind::fetchingRelease) enteredFetching = clock.now;
    });
    downloader->onStart = [&] { startedDownload = clock.now; };
    downloadsArchive(*this);
    runStart();
    EXPECT_EQ(downloader->fetchCount, 3);
    EXPECT_EQ(enteredFetching.msecsTo(startedDownload), 10000);
    EXPECT_EQ(vm->state().kind(), InstallState::Kind::completed);
    EXPECT_EQ(log, concat({callsToFetch,
                           {"wait 5000 ms", "fetchReleaseInfo", "wait 5000 ms", "fetchReleaseInfo", "startDownload"},
                           callsToComplete}));
}

TEST_F(FlowTest, TwoDigestMismatchesThenAMatchDownloadThreeTimes) {
    // The second digest differs from the matching one by a trailing space alone, so the comparison
    // must be exact, without trimming.
    digests = {QStringLiteral("wrong"), QStringLiteral("digest-2.3.0 "), QStringLiteral("digest-2.3.0")};
    // Each call takes one digest off the queue: archives 1 and 2 get the wrong ones, archive 3 the
    // matching one. A mismatch starts over from the manifest, so two retries make three fetches.
    for (int n = 1; n <= 3; ++n) downloader->startResults.push_back(nextDelivered(n));
    runStart();
    EXPECT_EQ(vm->checksumRetries(), 2);
    EXPECT_EQ(downloader->fetchCount, 3);
    EXPECT_EQ(described, concat({checksPassed,
                                 {"verifying", "fetchingRelease", "verifying", "fetchingRelease", "verifying",
                                  "installing", "completed"}}));
    EXPECT_EQ(analytics->actions(),
              (Strings{"installer_launched", "download_started", "download_completed", "download_started",
                       "download_completed", "download_started", "download_completed", "install_completed"}));
    // Each mismatched archive is removed before the next pass; the installed one after installing.
    EXPECT_EQ(installer->removed, (std::vector<QUrl>{archiveUrl(1), archiveUrl(2), archiveUrl(3)}));
    EXPECT_EQ(installer->installed, std::vector<QUrl>{archiveUrl(3)});
}

TEST_F(FlowTest, UnverifiedReleaseCarriesTheLastCheck) {
    downloader->fetchResults.push_back(failure(signatureFailure(ReleaseSignatureError::Check::missing)));
    for (int i = 0; i < 2; ++i)
        downloader->fetchResults.push_back(failure(signatureFailure(ReleaseSignatureError::Check::unverified)));
    runStart();
    ASSERT_EQ(vm->state().kind(), InstallState::Kind::failed);
    ASSERT_EQ(vm->state().error()->kind(), InstallerError::Kind::downloadFailed);
    // The check sits one level down, as the cause inside downloadFailed.
    const ReleaseSignatureError* check = asReleaseSignatureError(vm->state().error()->underlying());
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->check(), ReleaseSignatureError::Check::unverified);
}

TEST_F(FlowTest, ThirdDigestMismatchFailsAndDeletesTheArchive) {
    // The third digest has the right letters in capitals and still counts as a mismatch: the
    // comparison is case-sensitive. The limit is two retries, so this mismatch ends the flow.
    digests = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("DIGEST-2.3.0")};
    for (int n = 1; n <= 3; ++n) downloader->startResults.push_back(nextDelivered(n));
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
    // No start result is queued, so start() runs through the checks to the transfer and returns
    // with that call waiting; the test then plays the part of the transfer.
    auto flow = vm->start();
    ASSERT_TRUE(downloader->transfers.anyWaiting());
    EXPECT_EQ(described.back(), "fetchingRelease");  // no progress yet
    // The report comes from another thread, which is joined at once, so the test covers the
    // hand-over to the main thread without two reports racing.
    std::thread worker([&] { downloader->onProgress(progress(10, 100)); });
    worker.join();
    downloader->onProgress(progress(10, 100));       // the same value again is announced again
    EXPECT_EQ(described.back(), "fetchingRelease");  // handled later, on the main thread
    drainEvents();
    // Six states from the checks plus one for each of the two equal reports, which are not merged.
    ASSERT_EQ(described.size(), checksPassed.size() + 2);
    for (const InstallState& state : {states[states.size() - 2], states.back()}) {
        EXPECT_EQ(state.version(), QStringLiteral("2.3.0"));
        EXPECT_EQ(state.progress(), std::optional<DownloadProgress>(progress(10, 100)));
    }
    downloader->transfers.completeLatest(delivered(1));
    EXPECT_TRUE(runFor(std::move(flow)));
    EXPECT_EQ(vm->state().kind(), InstallState::Kind::completed);
}

TEST_F(FlowTest, WaitingAndResumingCarryTheProgressOfThePause) {
    auto flow = vm->start();
    downloader->onProgress(progress(30, 100));
    drainEvents();
    // The loss counts because a report has already moved the flow to downloading; the row
    // LossBeforeTheFirstReportIsIgnored shows an earlier loss being dropped.
    downloader->onNetworkLost();
    drainEvents();
    EXPECT_EQ(described.back(), "waitingForNetwork");
    EXPECT_EQ(vm->state().progress(), std::optional<DownloadProgress>(progress(30, 100)));
    // The start() call ended detached and continued nothing.
    EXPECT_TRUE(flow.isReady());
    EXPECT_TRUE(installer->installed.empty());

    downloader->onNetworkRestored();
    drainEvents();
    EXPECT_EQ(described.back(), "resuming");
    EXPECT_EQ(vm->state().progress(), std::optional<DownloadProgress>(progress(30, 100)));
    // Completes the resume call, which is the one waiting now. Number 7 merely makes the archive
    // easy to recognise. The future from start() has already ended, so draining the loop is what
    // carries the flow to its end.
    downloader->transfers.completeLatest(delivered(7));
    drainEvents();
    EXPECT_EQ(installer->installed, std::vector<QUrl>{archiveUrl(7)});
    EXPECT_EQ(log.back(), "terminate");
}

TEST_F(FlowTest, FailedResumeIsAlwaysWrapped) {
    auto flow = vm->start();
    downloader->onProgress(progress(5, 10));
    drainEvents();
    downloader->onNetworkLost();
    drainEvents();
    // Nothing stored to continue from: the manager's own InstallerError, wrapped once more.
    const ErrorPtr cancelled = urlError(UrlErrorCode::cancelled);
    // Queued before the network returns, because handling the return makes the resume call.
    downloader->resumeResults.push_back(DownloadOutcome::failed(InstallerError::downloadFailed(cancelled).toError()));
    downloader->onNetworkRestored();
    drainEvents();
    ASSERT_EQ(vm->state().kind(), InstallState::Kind::failed);
    const InstallerError& error = *vm->state().error();
    EXPECT_EQ(error.kind(), InstallerError::Kind::downloadFailed);
    // Two levels are expected: the resume path wraps even an InstallerError, whereas a failed
    // start keeps one as it is.
    ASSERT_TRUE(asInstallerError(error.underlying()));
    EXPECT_EQ(asInstallerError(error.underlying())->kind(), InstallerError::Kind::downloadFailed);
    // Each level takes its text from the one below, so the description of the cancelled error
    // comes through both.
    EXPECT_EQ(error.message(), cancelled->localizedDescription());
    EXPECT_EQ(analytics->actions(),
              (Strings{"installer_launched", "download_started", "download_resumed", "download_failed"}));
    // The nested cause is reported by its innermost code, matching the message.
    const RecordedEvent* failed = event("download_failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(std::get<qint64>(*failed->find("error_code")), static_cast<qint64>(UrlErrorCode::cancelled));
    EXPECT_EQ(std::get<QString>(*failed->find("error_message")), cancelled->localizedDescription());
}

// ---- Interleavings of network loss and return, the pause, late reports and transfers that end first

// One thing that happens while the flow runs; the work it queues is handled before the next step,
// unless the step leaves it in flight.
struct Step {
    std::function<void(FlowTest&)> run;
    // False leaves what the step queued in the event loop until a later step is handled, which is
    // how a completion can overtake a report.
    bool handled = true;
};

// A progress report out of 100. The first one of a transfer moves the published state from
// fetchingRelease to downloading, and a loss of the network has no effect before that.
Step report(qint64 written) {
    return {[written](FlowTest& f) { f.downloader->onProgress(progress(written, 100)); }};
}
// Handed over while the call is outstanding, handled only with the next step.
Step reportInFlight(qint64 written) {
    return {[written](FlowTest& f) { f.downloader->onProgress(progress(written, 100)); }, false};
}
// Every transfer sends its last report after its completion, as the real manager delivers it.
Step lateLastReport(qint64 written) {
    return {[written](FlowTest& f) { f.downloader->lastReportAfterCompletion = progress(written, 100); }};
}
// What a loss does depends on the state at that moment: in downloading it pauses the transfer,
// while before the first report, during a resume and during the installation it is ignored.
const Step lose{[](FlowTest& f) { f.downloader->onNetworkLost(); }};
// A return resumes a transfer that a loss has paused, but a pause still under way has to come back
// first. During a plain download it does nothing.
const Step restore{[](FlowTest& f) { f.downloader->onNetworkRestored(); }};
// Keeps the pause call from returning, so that a row can change the network again or end the
// transfer while the pause is under way. releasePause below lets it return.
const Step holdPause{[](FlowTest& f) { f.downloader->holdPause = true; }};
const Step releasePause{[](FlowTest& f) { f.downloader->releasePause(); }};
// The transfer ends on its own before the pause reaches it: the waiting call is not abandoned.
const Step pauseMissesTheTransfer{[](FlowTest& f) { f.downloader->pauseDetaches = false; }};
// The report is made from inside the pause call, so it is already queued when the pause returns
// and must not turn the waiting state back into downloading.
Step reportDuringPause(qint64 written) {
    return {[written](FlowTest& f) {
        f.downloader->duringPause = [&f, written] { f.downloader->onProgress(progress(written, 100)); };
    }};
}
// Ends the most recent waiting transfer. The digest is taken when the step runs, so mismatchFirst
// must come earlier in the row; once that entry is used up, later deliveries match again.
Step deliver(int archive) {
    return {[archive](FlowTest& f) { f.downloader->transfers.completeLatest(f.nextDelivered(archive)); }};
}
Step transferFails(ErrorPtr error) {
    return {[error](FlowTest& f) { f.downloader->transfers.completeLatest(DownloadOutcome::failed(error)); }};
}
// The start call the pause missed ends while the resume call still waits.
Step deliverToTheStart(int archive) {
    return {[archive](FlowTest& f) { f.downloader->transfers.completeOldest(f.nextDelivered(archive)); }};
}
// Counterpart of transferFails for the older of two waiting calls: with a start and a resume
// outstanding, this fails the start and transferFails the resume.
Step startFails(ErrorPtr error) {
    return {[error](FlowTest& f) { f.downloader->transfers.completeOldest(DownloadOutcome::failed(error)); }};
}
// Nothing stored to continue from: the manager's own failure.
const Step resumeFails{[](FlowTest& f) {
    // The result is queued for the next resume call, so this step has to come before restore.
    f.downloader->resumeResults.push_back(
        DownloadOutcome::failed(InstallerError::downloadFailed(urlError(UrlErrorCode::cancelled)).toError()));
}};
// Without a result the installation call waits until finishInstall ends it. The step must run
// before the archive is delivered.
const Step holdInstall{[](FlowTest& f) { f.installer->installResult.reset(); }};
const Step finishInstall{[](FlowTest& f) { f.installer->installs.completeLatest(Result<void>()); }};
// Puts one wrong digest in the queue, to be used by whichever archive is delivered next.
const Step mismatchFirst{[](FlowTest& f) { f.digests.push_back(QStringLiteral("wrong")); }};
// Manifest fetches from the second on wait until answerFetch.
const Step holdFetches{[](FlowTest& f) { f.downloader->holdFetches = true; }};
// Answers the waiting fetch with sampleRelease(), so the flow goes on to the transfer unless it
// has failed or been closed in the meantime.
const Step answerFetch{[](FlowTest& f) { f.downloader->fetches.completeLatest(sampleRelease()); }};

struct InterleavingCase {
    std::string name;
    std::vector<Step> steps;
    std::string finalState;
    // Counts calls to the downloader, not changes of the network:
    // LossReturnAndLossDuringThePauseKeepsWaiting has three changes but one pause and no resume.
    int pauses;
    int resumes;
    Strings states;  // after the checks and the first fetchingRelease
    Strings events;
    std::vector<int> installed;  // archives handed to the installation
};

// GoogleTest finds this function by argument-dependent lookup; without it a failing row would be
// printed as raw bytes.
void PrintTo(const InterleavingCase& row, std::ostream* os) {
    *os << row.name;
}

class FlowInterleavingTest : public FlowTest, public ::testing::WithParamInterface<InterleavingCase> {};

TEST_P(FlowInterleavingTest, EndsInTheExpectedStateWithTheExpectedPausesAndResumes) {
    const InterleavingCase& row = GetParam();
    // Kept but not waited for, since one row leaves the flow waiting for the network and others
    // end it through a resume that this future does not cover.
    auto flow = vm->start();
    for (const Step& step : row.steps) {
        step.run(*this);
        // Draining after each step fixes the order in which the flow sees network changes, reports
        // and completions.
        if (step.handled) drainEvents();
    }
    drainEvents();
    EXPECT_EQ(describe(vm->state()), row.finalState);
    EXPECT_EQ(downloader->pauseCount, row.pauses);
    EXPECT_EQ(downloader->resumeCount, row.resumes);
    EXPECT_EQ(described, concat({checksPassed, row.states}));
    EXPECT_EQ(analytics->actions(), row.events);
    std::vector<QUrl> archives;
    for (int n : row.installed) archives.push_back(archiveUrl(n));
    EXPECT_EQ(installer->installed, archives);
}

const Strings installs = {"verifying", "installing", "completed"};
const Strings launchedAndStarted = {"installer_launched", "download_started"};
// A resumed transfer sends no download_completed, so the event is missing here although the
// archive arrived.
const Strings resumedAndInstalled = {"installer_launched", "download_started", "download_resumed", "install_completed"};
const Strings startedAndInstalled = {"installer_launched", "download_started", "download_completed",
                                     "install_completed"};

// After the steps come final state, pauses, resumes, states, events and installed archives. In the
// first row the report of 30 shows downloading, the loss pauses once, the return resumes once, the
// report of 60 shows downloading again, and archive 7 is verified and installed. With
// pauseMissesTheTransfer and a resume that is not failed at once, two calls wait together, the
// start and the resume. Once either has ended the flow, what the other brings must change neither
// states nor events. Rows with lateLastReport check that a finished transfer's report is dropped
// in whatever follows it.
const std::vector<InterleavingCase> interleavings = {
    {"LossThenReturnResumesTheTransfer",
     {report(30), lose, restore, report(60), deliver(7)},
     "completed",
     1,
     1,
     concat({{"downloading", "waitingForNetwork", "resuming", "downloading"}, installs}),
     resumedAndInstalled,
     {7}},
    {"EachLossAndReturnPausesAndResumesAgain",
     {report(10), lose, restore, report(20), lose, restore, deliver(2)},
     "completed",
     2,
     2,
     concat(
         {{"downloading", "waitingForNetwork", "resuming", "downloading", "waitingForNetwork", "resuming"}, installs}),
     {"installer_launched", "download_started", "download_resumed", "download_resumed", "install_completed"},
     {2}},
    {"LossBeforeTheFirstReportIsIgnored",
     {lose, transferFails(InstallerError::downloadFailed(notConnected()).toError())},
     "failed(downloadFailed)",
     0,
     0,
     {"failed(downloadFailed)"},
     concat({launchedAndStarted, {"download_failed"}}),
     {}},
    {"LossWhileResumingIsIgnored",
     {report(30), lose, restore, lose, deliver(3)},
     "completed",
     1,
     1,
     concat({{"downloading", "waitingForNetwork", "resuming"}, installs}),
     resumedAndInstalled,
     {3}},
    {"LossWhileInstallingIsIgnored",
     {holdInstall, report(30), deliver(1), lose, finishInstall},
     "completed",
     0,
     0,
     concat({{"downloading"}, installs}),
     startedAndInstalled,
     {1}},
    {"ReturnWhileDownloadingIsIgnored",
     {report(1), restore, deliver(1)},
     "completed",
     0,
     0,
     concat({{"downloading"}, installs}),
     startedAndInstalled,
     {1}},
    {"ReturnDuringThePauseResumesOnceThePauseHasReturned",
     {report(30), holdPause, lose, restore, releasePause, deliver(1)},
     "completed",
     1,
     1,
     concat({{"downloading", "waitingForNetwork", "resuming"}, installs}),
     resumedAndInstalled,
     {1}},
    {"LossReturnAndLossDuringThePauseKeepsWaiting",
     {report(30), holdPause, lose, restore, lose, releasePause},
     "waitingForNetwork",
     1,
     0,
     {"downloading", "waitingForNetwork"},
     launchedAndStarted,
     {}},
    {"ReportQueuedBeforeThePauseKeepsWaitingForNetwork",
     {report(30), reportDuringPause(31), lose, restore, deliver(1)},
     "completed",
     1,
     1,
     concat({{"downloading", "waitingForNetwork", "resuming"}, installs}),
     resumedAndInstalled,
     {1}},
    {"TransferEndingBeforeThePauseReturnsIsNotTurnedIntoAWait",
     {holdInstall, report(99), holdPause, pauseMissesTheTransfer, lose, deliver(1), releasePause, finishInstall},
     "completed",
     1,
     0,
     concat({{"downloading"}, installs}),
     startedAndInstalled,
     {1}},
    // The pause missed the transfer, the resume failed and ended the flow; the transfer's own
    // late completion must not revive it.
    {"TransferEndingAfterAFailedResumeIsIgnored",
     {report(30), pauseMissesTheTransfer, lose, resumeFails, restore, deliver(1)},
     "failed(downloadFailed)",
     1,
     1,
     {"downloading", "waitingForNetwork", "resuming", "failed(downloadFailed)"},
     {"installer_launched", "download_started", "download_resumed", "download_failed"},
     {}},
    // The same with the resume outstanding: the start call that the pause missed fails the flow.
    {"ResumeEndingAfterTheFlowFailedIsIgnored",
     {report(30), pauseMissesTheTransfer, lose, restore, startFails(notConnected()), deliver(2)},
     "failed(downloadFailed)",
     1,
     1,
     {"downloading", "waitingForNetwork", "resuming", "failed(downloadFailed)"},
     {"installer_launched", "download_started", "download_resumed", "download_failed"},
     {}},
    // The missed start call delivers and the installation runs while the resume fails the flow.
    {"InstallationEndingAfterTheFlowFailedIsIgnored",
     {holdInstall, report(30), pauseMissesTheTransfer, lose, restore, deliverToTheStart(1),
      transferFails(notConnected()), finishInstall},
     "failed(downloadFailed)",
     1,
     1,
     {"downloading", "waitingForNetwork", "resuming", "verifying", "installing", "failed(downloadFailed)"},
     {"installer_launched", "download_started", "download_resumed", "download_completed", "download_failed"},
     {1}},
    // The missed start call delivers and its archive installs while the resume is still outstanding:
    // a report of the resume carries the outstanding call's number, and only the state drops it.
    {"ReportOfTheOutstandingResumeWhileTheStartsArchiveInstallsIsDropped",
     {holdInstall, report(30), pauseMissesTheTransfer, lose, restore, deliverToTheStart(1), report(60), finishInstall,
      deliver(2)},
     "completed",
     1,
     1,
     {"downloading", "waitingForNetwork", "resuming", "verifying", "installing", "completed"},
     {"installer_launched", "download_started", "download_resumed", "download_completed", "install_completed"},
     {1}},
    // The missed start call delivers a mismatched archive; the resume fails the flow while the next
    // manifest is fetched.
    {"FetchEndingAfterTheFlowFailedStartsNothing",
     {report(30), mismatchFirst, holdFetches, pauseMissesTheTransfer, lose, restore, deliverToTheStart(1),
      transferFails(notConnected()), answerFetch},
     "failed(downloadFailed)",
     1,
     1,
     {"downloading", "waitingForNetwork", "resuming", "verifying", "fetchingRelease", "failed(downloadFailed)"},
     {"installer_launched", "download_started", "download_resumed", "download_completed", "download_failed"},
     {}},
    // A resumed archive that fails its digest check starts a whole new pass, as the first one would.
    {"ResumedArchiveFailingItsDigestStartsTheNextPass",
     {report(30), lose, restore, mismatchFirst, deliver(1), deliver(2)},
     "completed",
     1,
     1,
     concat({{"downloading", "waitingForNetwork", "resuming", "verifying", "fetchingRelease"}, installs}),
     {"installer_launched", "download_started", "download_resumed", "download_started", "download_completed",
      "install_completed"},
     {2}},
    {"ReportHandledWhileInstallingIsDropped",
     {holdInstall, report(30), reportInFlight(90), deliver(1), finishInstall},
     "completed",
     0,
     0,
     concat({{"downloading"}, installs}),
     startedAndInstalled,
     {1}},
    {"LateLastReportOfAFailedTransferIsDropped",
     {lateLastReport(50), transferFails(notConnected())},
     "failed(downloadFailed)",
     0,
     0,
     {"failed(downloadFailed)"},
     concat({launchedAndStarted, {"download_failed"}}),
     {}},
    {"LateLastReportOfAResumedTransferIsDropped",
     {lateLastReport(100), report(30), lose, restore, holdInstall, deliver(1), finishInstall},
     "completed",
     1,
     1,
     concat({{"downloading", "waitingForNetwork", "resuming"}, installs}),
     resumedAndInstalled,
     {1}},
    // The next pass's start is already waiting when the last report of the mismatched archive
    // arrives: that report is not the new transfer's.
    {"LateLastReportOfAPassIsNotShownInTheNext",
     {lateLastReport(80), report(40), mismatchFirst, deliver(1), deliver(2)},
     "completed",
     0,
     0,
     concat({{"downloading", "verifying", "fetchingRelease"}, installs}),
     {"installer_launched", "download_started", "download_completed", "download_started", "download_completed",
      "install_completed"},
     {2}},
    // The last report of a mismatched archive arrives while the next manifest is being fetched: it
    // must not show a download, so the network flap that follows runs no second pass.
    {"LateLastReportAfterADigestMismatchLeavesTheNextFetchAlone",
     {lateLastReport(80), report(40), mismatchFirst, holdFetches, deliver(1), lose, resumeFails, restore, answerFetch,
      deliver(2)},
     "completed",
     0,
     0,
     concat({{"downloading", "verifying", "fetchingRelease"}, installs}),
     {"installer_launched", "download_started", "download_completed", "download_started", "download_completed",
      "install_completed"},
     {2}},
};

INSTANTIATE_TEST_SUITE_P(Interleavings, FlowInterleavingTest, ::testing::ValuesIn(interleavings),
                         [](const auto& row) { return row.param.name; });

// ---- Closing the flow for quitting, at each point it can be in

struct CloseCase {
    std::string name;
    std::vector<Step> arrange;  // before start()
    std::vector<Step> before;   // after start(), before the close
    std::vector<Step> after;    // while the close runs or once it has returned
    bool closedAtOnce;          // the close returned before the `after` steps
    Strings calls;              // every call from the close on
    std::vector<int> removed;   // archives deleted
};

void PrintTo(const CloseCase& row, std::ostream* os) {
    *os << row.name;
}

class FlowCloseTest : public FlowTest, public ::testing::WithParamInterface<CloseCase> {};

const Step noNetworkAtStart{[](FlowTest& f) { f.monitor->currentlyConnected = false; }};

TEST_P(FlowCloseTest, EndsTheFlowWithoutLaunchingAndDeletesTheArchive) {
    const CloseCase& row = GetParam();
    // Run without draining: nothing is in flight before start(), so these steps just set flags on
    // the fakes.
    for (const Step& step : row.arrange) step.run(*this);
    auto flow = vm->start();
    drainEvents();
    for (const Step& step : row.before) {
        step.run(*this);
        if (step.handled) drainEvents();
    }
    // From here on the lists are compared by what was added: calls must match the row, while
    // states and events must not grow at all.
    const size_t logAt = log.size();
    const size_t statesAt = described.size();
    const size_t eventsAt = analytics->events.size();

    // Started but not yet waited for, because the steps in after may have to act while the close
    // is still pending.
    auto closing = vm->close();
    drainEvents();
    // With nothing to wait for, or a transfer that is merely paused, the close is done after one
    // drain; during an installation it stays pending until finishInstall.
    EXPECT_EQ(closing.isReady(), row.closedAtOnce);
    EXPECT_TRUE(vm->isClosing());
    for (const Step& step : row.after) {
        step.run(*this);
        if (step.handled) drainEvents();
    }
    EXPECT_TRUE(runFor(std::move(closing)));
    EXPECT_TRUE(runFor(vm->close()));  // a second close does nothing more
    drainEvents();

    // The slice also covers the second close, so a repeated cancelInstall would show up here.
    EXPECT_EQ(Strings(log.begin() + static_cast<std::ptrdiff_t>(logAt), log.end()), row.calls);
    std::vector<QUrl> removed;
    for (int archive : row.removed) removed.push_back(archiveUrl(archive));
    // The whole list and not a slice, as no row deletes an archive before its close.
    EXPECT_EQ(installer->removed, removed);
    // Nothing is published or reported once the flow is closed.
    EXPECT_EQ(described.size(), statesAt);
    EXPECT_EQ(analytics->events.size(), eventsAt);
}

// After the name come the steps before the start, before the close and after it, then whether the
// close returned at once, the calls from the close on and the removed archives. cancelInstall is
// expected in every row, even with no installation running. pauseAndSaveResumeData follows where a
// start or resume call is outstanding, but not while waiting for the network, where the loss has
// already paused the transfer. An archive is removed when it arrives after the close or when its
// installation ends during the close.
const std::vector<CloseCase> closes = {
    {"afterAFailure", {noNetworkAtStart}, {}, {}, true, {"cancelInstall"}, {}},
    {"whileFetchingTheManifest", {holdFetches}, {}, {answerFetch}, true, {"cancelInstall"}, {}},
    // The transfer is paused with its resume data, for a later run; a return of the network resumes nothing.
    {"whileDownloading",
     {},
     {report(30)},
     {restore, report(40)},
     true,
     {"cancelInstall", "pauseAndSaveResumeData"},
     {}},
    {"whileResuming",
     {},
     {report(30), lose, restore},
     {report(40)},
     true,
     {"cancelInstall", "pauseAndSaveResumeData"},
     {}},
    {"whileWaitingForTheNetwork", {}, {report(30), lose}, {restore}, true, {"cancelInstall"}, {}},
    // The archive arrives although the pause was asked for: nobody hashes or installs it.
    {"archiveDeliveredAsThePauseComes",
     {},
     {report(30), pauseMissesTheTransfer},
     {deliver(1)},
     true,
     {"cancelInstall", "pauseAndSaveResumeData", "removeDownloadedFile"},
     {1}},
    // The installation under way is cancelled and waited for; the archive goes once it has ended,
    // and nothing is launched.
    {"whileInstalling",
     {holdInstall},
     {report(30), deliver(1)},
     {finishInstall},
     false,
     {"cancelInstall", "removeDownloadedFile"},
     {1}},
};

INSTANTIATE_TEST_SUITE_P(Closes, FlowCloseTest, ::testing::ValuesIn(closes),
                         [](const auto& row) { return row.param.name; });

// A quit before the event loop ran the queued start: the flow never begins.
TEST_F(FlowTest, ClosedBeforeItStartsTheFlowDoesNothing) {
    // close() comes first, and the later start() must find the flow closed: no state, no event and
    // no call besides cancelInstall.
    EXPECT_TRUE(runFor(vm->close()));
    runStart();
    EXPECT_TRUE(described.empty());
    EXPECT_EQ(log, Strings{"cancelInstall"});
    EXPECT_TRUE(analytics->events.empty());
}

TEST_F(FlowTest, AnalyticsThatNeverReturnsDoesNotDelayCompletion) {
    // Each event call then stays waiting, and the flow must reach terminate regardless; the
    // teardown releases the waiting calls.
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
    // runFor() and not runStart(), whose drain would send the queued events before the view model
    // is gone.
    runFor(vm->start());
    EXPECT_TRUE(analytics->events.empty());  // queued, not sent inline
    // Destroying the view model drops the event work still queued for it, so the drain that
    // follows sends nothing.
    vm.reset();
    drainEvents();
    EXPECT_TRUE(analytics->events.empty());
}

TEST_F(FlowTest, ViewModelDestroyedDuringADownloadIsNotTouchedWhenTheCallEnds) {
    auto flow = vm->start();
    ASSERT_TRUE(downloader->transfers.anyWaiting());
    // The start call is still waiting in the fake and ends after its view model has gone; the
    // coroutine must finish without using it, which also means that the delivered archive is not
    // removed.
    vm.reset();
    downloader->transfers.completeLatest(delivered(1));
    EXPECT_TRUE(flow.isReady());
    EXPECT_TRUE(installer->removed.empty());
    downloader->onProgress(progress(1, 2));  // the callbacks outlive it harmlessly
    drainEvents();
}

class FlowCampaignTest : public FlowTest, public ::testing::WithParamInterface<std::optional<QString>> {};

TEST_P(FlowCampaignTest, FallsBackToDirect) {
    // Set after the fixture has built the view model, which works because the callback reads
    // campaign when it is called.
    campaign = GetParam();
    downloadsArchive(*this);
    runStart();
    EXPECT_EQ(vm->campaignID(), QStringLiteral("direct"));
    for (const RecordedEvent& recorded : analytics->events)
        EXPECT_EQ(std::get<QString>(*recorded.find("campaign_id")), QStringLiteral("direct"));
}

INSTANTIATE_TEST_SUITE_P(NoneOrEmpty, FlowCampaignTest,
                         ::testing::Values(std::optional<QString>(), std::optional<QString>(QString())),
                         [](const auto& row) { return row.param ? "EmptyText" : "None"; });

TEST_F(FlowTest, ReinstallPromptIsAnnouncedOnEveryAssignmentAndNeverRaisedByTheFlow) {
    std::vector<bool> seen;
    QObject::connect(vm.get(), &InstallerViewModel::showReinstallPromptChanged, vm.get(),
                     [&](bool show) { seen.push_back(show); });
    downloadsArchive(*this);
    runStart();
    EXPECT_TRUE(seen.empty());
    vm->setShowReinstallPrompt(false);
    // The second assignment leaves the value as it was and is still announced, so a listener must
    // not take the signal for a change.
    vm->setShowReinstallPrompt(false);
    EXPECT_EQ(seen, (std::vector<bool>{false, false}));
}

// ---- Event parameters as the flow sends them

TEST_F(FlowTest, SuccessfulRunSendsTheDocumentedParameterMaps) {
    // 1572864 bytes divided by 1048576 give 1.5, which the events carry as text with one decimal.
    downloader->fetchResults.push_back(
        ReleaseInfo{QStringLiteral("2.3.0"), sampleRelease().downloadURL, QStringLiteral("digest-2.3.0"), 1572864});
    auto flow = vm->start();
    // Advanced while the transfer waits, so the 59900 ms fall into the download. The events give
    // whole seconds and cut the fraction off: 59.9 becomes 59, not 60. The pause of 1000 ms before
    // terminate is not part of the total, or the last event would read 60.
    clock.advance(59900);
    downloader->transfers.completeLatest(delivered(1));
    runFor(std::move(flow));
    drainEvents();
    // EventValue keeps texts as QString and durations as qint64, so the literals are converted
    // here and the numbers below are spelled qint64(59) to pick the matching alternative.
    auto text = [](const char* s) { return EventValue(QString::fromUtf8(s)); };
    const QString campaignID = QStringLiteral("spring24");
    ASSERT_EQ(analytics->events.size(), 4u);
    for (const RecordedEvent& recorded : analytics->events) EXPECT_EQ(recorded.name, QStringLiteral("stub_install"));
    EXPECT_EQ(analytics->events[0].params, (EventParams{{QStringLiteral("action"), text("installer_launched")},
                                                        {QStringLiteral("campaign_id"), campaignID}}));
    EXPECT_EQ(analytics->events[1].params, (EventParams{{QStringLiteral("action"), text("download_started")},
                                                        {QStringLiteral("campaign_id"), campaignID},
                                                        {QStringLiteral("kelpa_version"), text("2.3.0")},
                                                        {QStringLiteral("file_size_mb"), text("1.5")}}));
    EXPECT_EQ(analytics->events[2].params, (EventParams{{QStringLiteral("action"), text("download_completed")},
                                                        {QStringLiteral("campaign_id"), campaignID},
                                                        {QStringLiteral("download_duration_sec"), qint64(59)},
                                                        {QStringLiteral("file_size_mb"), text("1.5")}}));
    // The total runs from start() to the end of the installation: the 59.9 s of the download here.
    EXPECT_EQ(analytics->events[3].params, (EventParams{{QStringLiteral("action"), text("install_completed")},
                                                        {QStringLiteral("campaign_id"), campaignID},
                                                        {QStringLiteral("total_duration_sec"), qint64(59)}}));
}

TEST_F(FlowTest, ManifestWithoutSizeReportsZeroMebibytes) {
    // Without a size the events report 0.0, but the transfer is given an empty optional and not
    // zero.
    downloader->fetchResults.push_back(ReleaseInfo{QStringLiteral("2.3.0"), sampleRelease().downloadURL,
                                                   QStringLiteral("digest-2.3.0"), std::nullopt});
    downloadsArchive(*this);
    runStart();
    EXPECT_EQ(std::get<QString>(*event("download_started")->find("file_size_mb")), QStringLiteral("0.0"));
    EXPECT_EQ(std::get<QString>(*event("download_completed")->find("file_size_mb")), QStringLiteral("0.0"));
    EXPECT_EQ(downloader->startCalls[0].second, std::nullopt);
}

TEST_F(FlowTest, StartFailingWithItsOwnInstallerErrorShowsItUnchanged) {
    // An error whose title and message differ from those of downloadFailed: wrapping would show.
    downloader->startResults.push_back(DownloadOutcome::failed(InstallerError::serverUnreachable().toError()));
    runStart();
    ASSERT_EQ(vm->state().kind(), InstallState::Kind::failed);
    const InstallerError& shown = *vm->state().error();
    EXPECT_EQ(shown.kind(), InstallerError::Kind::serverUnreachable);
    EXPECT_EQ(shown.title(), localized("stub_error_server_title"));
    // Guards the test itself: if both kinds had the same title, wrapping would go unnoticed.
    EXPECT_NE(shown.title(), InstallerError::downloadFailed(notConnected()).title());
    EXPECT_EQ(shown.message(), localized("stub_server_error"));
    const RecordedEvent* failed = event("download_failed");
    ASSERT_TRUE(failed);
    // The event describes the same error as the state, with type server where a wrapped transport
    // error gives unknown.
    EXPECT_EQ(std::get<QString>(*failed->find("error_type")), QStringLiteral("server"));
    EXPECT_EQ(std::get<QString>(*failed->find("error_message")), localized("stub_server_error"));
}

TEST_F(FlowTest, DownloadDurationCountsFromJustBeforeTheStartNotFromTheManifestRetries) {
    for (int i = 0; i < 2; ++i) downloader->fetchResults.push_back(failure(urlError(UrlErrorCode::timedOut)));
    auto flow = vm->start();  // the two retry pauses move the clock by 10 s before the start
    ASSERT_TRUE(downloader->transfers.anyWaiting());
    // 3500 ms of transfer give 3 whole seconds; counted from the first fetch it would be 13.5 s
    // and the event would say 13.
    clock.advance(3500);
    downloader->transfers.completeLatest(delivered(1));
    EXPECT_TRUE(runFor(std::move(flow)));
    drainEvents();
    const RecordedEvent* completed = event("download_completed");
    ASSERT_TRUE(completed);
    EXPECT_EQ(std::get<qint64>(*completed->find("download_duration_sec")), 3);
}

TEST_F(FlowTest, EachDownloadStartedCarriesTheReleaseOfItsPass) {
    const std::vector<ReleaseInfo> releases = {
        {QStringLiteral("2.3.0"), QUrl(QStringLiteral("https://releases.test/a.zip")), QStringLiteral("da"), 1048576},
        {QStringLiteral("2.3.1"), QUrl(QStringLiteral("https://releases.test/b.zip")), QStringLiteral("db"), 2097152},
        {QStringLiteral("2.4.0"), QUrl(QStringLiteral("https://releases.test/c.zip")), QStringLiteral("dc"),
         std::nullopt}};
    for (const ReleaseInfo& release : releases) downloader->fetchResults.push_back(release);
    // Two wrong digests force two further passes. The third must be dc, the digest of the third
    // release, because each pass compares against its own manifest.
    digests = {QStringLiteral("wrong"), QStringLiteral("wrong"), QStringLiteral("dc")};
    for (int n = 1; n <= 3; ++n) downloader->startResults.push_back(nextDelivered(n));
    runStart();
    ASSERT_EQ(vm->state().kind(), InstallState::Kind::completed);
    const Strings versions = {"2.3.0", "2.3.1", "2.4.0"};
    const Strings sizes = {"1.0", "2.0", "0.0"};
    ASSERT_EQ(downloader->startCalls.size(), 3u);
    for (int pass = 0; pass < 3; ++pass) {
        const RecordedEvent* started = event("download_started", pass);
        ASSERT_TRUE(started);
        EXPECT_EQ(std::get<QString>(*started->find("kelpa_version")).toStdString(), versions[pass]);
        EXPECT_EQ(std::get<QString>(*started->find("file_size_mb")).toStdString(), sizes[pass]);
        EXPECT_EQ(std::get<QString>(*event("download_completed", pass)->find("file_size_mb")).toStdString(),
                  sizes[pass]);
        EXPECT_EQ(downloader->startCalls[pass].first, releases[pass].downloadURL);
        EXPECT_EQ(downloader->startCalls[pass].second, releases[pass].fileSizeBytes);
    }
    EXPECT_EQ(vm->releaseInfo()->version, QStringLiteral("2.4.0"));
}

struct FailureEventCase {
    std::string name;
    std::function<void(FlowTest&)> arrange;
    std::string action;
    QString type;
    qint64 code;
    // A function, so the text is looked up when the test runs and not while the table is built.
    std::function<QString()> message;
};

class FlowFailureEventTest : public FlowTest, public ::testing::WithParamInterface<FailureEventCase> {};

TEST_P(FlowFailureEventTest, CarriesTheFailureParameters) {
    GetParam().arrange(*this);
    runStart();
    const RecordedEvent* failed = event(GetParam().action);
    ASSERT_TRUE(failed);
    // The action and the three failure values account for four of the five; the count makes an
    // added or lost parameter fail here.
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
                             // The code and message expected below belong to the transport error
                             // inside downloadFailed, not to the wrapper.
                             f.downloader->startResults.push_back(
                                 DownloadOutcome::failed(InstallerError::downloadFailed(notConnected()).toError()));
                         },
                         "download_failed", QStringLiteral("unknown"), -1009,
                         [] { return urlErrorDescription(UrlErrorCode::notConnectedToInternet); }},
        // The last attempt's check is reported, in the download failure's form.
        FailureEventCase{"ReleaseNotVerified",
                         [](FlowTest& f) {
                             // The first two attempts fail on another check than the third, so a
                             // message taken from an earlier attempt would be noticed.
                             for (int i = 0; i < 2; ++i)
                                 f.downloader->fetchResults.push_back(
                                     failure(signatureFailure(ReleaseSignatureError::Check::missing)));
                             f.downloader->fetchResults.push_back(
                                 failure(signatureFailure(ReleaseSignatureError::Check::unverified)));
                         },
                         "download_failed", QStringLiteral("unknown"), 3,
                         [] { return localized("stub_release_signature_unverified"); }},
        FailureEventCase{"ExtractionFailure",
                         [](FlowTest& f) {
                             downloadsArchive(f);
                             // extractionFailed is made without a cause, so there is no inner code
                             // to report and the row expects -1.
                             f.installer->installResult = failure(InstallerError::extractionFailed().toError());
                         },
                         "install_failed", QStringLiteral("corrupted"), -1,
                         [] { return localized("stub_verify_failed"); }},
        FailureEventCase{
            "CopyRefusedWithPlatformError",
            [](FlowTest& f) {
                downloadsArchive(f);
                // The event carries the code and description of the platform error, cp call
                // included, while the message of the wrapping error is that of permissionDenied,
                // as CopyFailedDoesNotShowTheUnderlyingError checks.
                f.installer->installResult =
                    failure(posixError(EACCES, QStringLiteral("cp '/Applications/kelpa.app'")));
            },
            "install_failed", QStringLiteral("permission"), EACCES,
            [] { return posixError(EACCES, QStringLiteral("cp '/Applications/kelpa.app'"))->localizedDescription(); }}),
    [](const auto& row) { return row.param.name; });

}  // namespace
