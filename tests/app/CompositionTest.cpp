// The object graph: built in its fixed order from the factories, each service handed to the view
// model, and nothing run while building it.
#include "FakeServices.h"
#include "WidgetTestSupport.h"

#include "app/Composition.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kelpa {
namespace {

using test::Log;
using test::RecordingFactories;
using test::SilentDownloader;

// The log must match entry by entry, so a factory called twice, left out or moved fails the test.
// "session" stands in it twice because the shared session is asked for once ahead of the download
// manager and once ahead of the analytics service; the pointer comparisons that follow show that
// both requests gave the same object.
TEST(CompositionTest, BuildsTheGraphInItsFixedOrder) {
    RecordingFactories recording;
    std::unique_ptr<InstallerViewModel> viewModel = composeInstallerViewModel(recording.factories());
    ASSERT_NE(viewModel, nullptr);
    EXPECT_EQ(recording.built, (Log{"session", "monitor", "download manager", "installer service", "client identifier",
                                    "session", "analytics service", "flow environment"}));
    EXPECT_EQ(recording.downloaderSession, recording.session);
    EXPECT_EQ(recording.analyticsSession, recording.session);
    EXPECT_EQ(recording.downloaderMonitor, recording.monitor);
    EXPECT_EQ(recording.analyticsClientID, QStringLiteral("c0ffee"));
    EXPECT_EQ(viewModel->state(), InstallState::idle());
    EXPECT_EQ(viewModel->campaignID(), QStringLiteral("direct"));
}

TEST(CompositionTest, BuildingRunsNothing) {
    RecordingFactories recording;
    std::unique_ptr<InstallerViewModel> viewModel = composeInstallerViewModel(recording.factories());
    // Work that the construction had only queued would run here and leave its entry in the calls.
    test::drainEvents();
    // The message is evaluated only on failure, when the log has an entry, so front() is not
    // reached on an empty vector.
    EXPECT_TRUE(recording.calls.empty()) << recording.calls.front();
    EXPECT_FALSE(viewModel->installStartTime().has_value());
}

TEST(CompositionTest, TwoGraphsShareTheOneMonitor) {
    RecordingFactories recording;
    ServiceFactories factories = recording.factories();
    int downloadManagers = 0;
    // This replacement does not store its monitor the way the recording's own factory does. A
    // stored copy would be one more owner and raise the count checked at the end from 3 to 4.
    factories.makeDownloadManager = [&](ServiceFactories::Session, ServiceFactories::Monitor m) {
        ++downloadManagers;
        EXPECT_EQ(m, recording.monitor);
        return std::make_shared<SilentDownloader>(recording.calls);
    };
    auto first = composeInstallerViewModel(factories);
    auto second = composeInstallerViewModel(factories);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(downloadManagers, 2);
    EXPECT_EQ(recording.monitor.use_count(), 3);  // the recording and the two view models
}

}  // namespace
}  // namespace kelpa
