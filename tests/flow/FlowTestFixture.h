/*
 * Builds a view model on fakes that, except for analytics, share one call log, and records what it
 * publishes so that a test can compare whole runs. A test queues results or sets flags, starts the
 * flow, drains the queued events and then compares states, analytics events and the log. The
 * environment's callbacks read the fixture's members when they are called, so values changed
 * between set-up and start still count. A transfer with no queued result stays waiting until the
 * test completes it or the teardown releases it.
 */
#pragma once

// A view model wired to the fakes, recording every state it publishes.
#include "testing/CoroTest.h"
#include "testing/DrainEvents.h"
#include "testing/FakeNetworkMonitor.h"
#include "testing/FlowFakes.h"

#include "flow/InstallerViewModel.h"

#include <QObject>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelpa::test {

inline std::string kindName(InstallerError::Kind kind) {
    using K = InstallerError::Kind;
    // Without a default label the compiler can warn when a new kind is not named here; a value
    // outside the enumeration ends at the question mark below.
    switch (kind) {
    case K::noNetwork: return "noNetwork";
    case K::networkTimeout: return "networkTimeout";
    case K::serverUnreachable: return "serverUnreachable";
    case K::insufficientDiskSpace: return "insufficientDiskSpace";
    case K::downloadFailed: return "downloadFailed";
    case K::checksumMismatch: return "checksumMismatch";
    case K::extractionFailed: return "extractionFailed";
    case K::permissionDenied: return "permissionDenied";
    case K::copyToApplicationsFailed: return "copyToApplicationsFailed";
    case K::alreadyInstalled: return "alreadyInstalled";
    case K::unsupportedMacOSVersion: return "unsupportedMacOSVersion";
    case K::unsupportedChip: return "unsupportedChip";
    case K::applicationsFolderMissing: return "applicationsFolderMissing";
    }
    return "?";
}

inline std::string describe(const InstallState& state) {
    // error() is dereferenced only for the failed kind, which gives texts such as
    // "failed(noNetwork)". The other states go through the kindName overload for
    // InstallState::Kind.
    if (state.kind() == InstallState::Kind::failed) return "failed(" + kindName(state.error()->kind()) + ")";
    return kindName(state.kind());
}

// Members are public so that table rows can arrange a fixture.
class FlowTest : public ::testing::Test {
public:
    void SetUp() override { build(); }

    void TearDown() override {
        // End every waiting call while the view model still exists, then once more after it is gone.
        drainEvents();
        downloader->release();
        installer->release();
        analytics->release();
        drainEvents();
        vm.reset();
        drainEvents();
        downloader->release();
        installer->release();
        analytics->release();
    }

    void build() {
        FlowEnvironment environment;
        environment.detectCampaignID = [this] { return campaign; };
        environment.isOperatingSystemAtLeast = [this](SystemVersion version) {
            log.push_back("isOperatingSystemAtLeast " + std::to_string(version.major) + "." +
                          std::to_string(version.minor) + "." + std::to_string(version.patch));
            return systemSupported;
        };
        environment.terminate = [this] { log.push_back("terminate"); };
        environment.now = [this] { return clock.now; };
        environment.delay = delay;
        vm = std::make_unique<InstallerViewModel>(downloader, installer, analytics, monitor, std::move(environment));
        QObject::connect(vm.get(), &InstallerViewModel::stateChanged, vm.get(), [this](const InstallState& state) {
            // Both lists grow together, so the same index names the same state in each.
            states.push_back(state);
            described.push_back(describe(state));
        });
    }

    // Runs start() to its end, then the queued work it left behind.
    void runStart() {
        runFor(vm->start(), std::chrono::seconds(10));
        drainEvents();
    }

    // Archive n as the transfer delivers it, with the next digest of `digests`.
    DownloadOutcome nextDelivered(int n) {
        // A null QString in the queue still counts as an entry; the queue must be empty to get the
        // default digest.
        if (digests.empty()) return delivered(n);
        const QString digest = digests.front();
        digests.pop_front();
        return delivered(n, digest);
    }

    // occurrence counts from zero and is lowered only when the action matches, so
    // event("download_started", 1) skips the first match and returns the second. Null means too
    // few matches. The pointer leads into the fake's own list, so read it before more events are
    // recorded.
    const RecordedEvent* event(const std::string& action, int occurrence = 0) const {
        for (const RecordedEvent& recorded : analytics->events)
            if (recorded.action().toStdString() == action && occurrence-- == 0) return &recorded;
        return nullptr;
    }

    // Declared ahead of the fakes because their initialisers take log and clock, and members are
    // initialised in declaration order.
    CallLog log;
    FakeClock clock;
    std::shared_ptr<FakeDownloader> downloader = std::make_shared<FakeDownloader>(log);
    std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>(log);
    std::shared_ptr<FakeAnalytics> analytics = std::make_shared<FakeAnalytics>();
    std::shared_ptr<FakeNetworkMonitor> monitor = std::make_shared<FakeNetworkMonitor>(log);
    std::shared_ptr<FakeDelay> delay = std::make_shared<FakeDelay>(log, clock);
    std::optional<QString> campaign = QStringLiteral("spring24");
    bool systemSupported = true;
    // Digests the next archives delivered by a step carry, in order; empty: sampleRelease()'s.
    std::deque<QString> digests;
    std::unique_ptr<InstallerViewModel> vm;
    std::vector<InstallState> states;
    std::vector<std::string> described;
};

}  // namespace kelpa::test
