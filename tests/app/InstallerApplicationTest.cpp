// The launch as a whole, with recording services: clean-up first, then the window's shape, the
// controller as its content, and the flow only once the event loop runs.
#include "FakeServices.h"
#include "WidgetTestSupport.h"
#include "testing/CoroTest.h"

#include "app/FailureClass.h"
#include "app/InstallerApplication.h"
#include "app/ProgressBarView.h"
#include "app/ViewController.h"
#include "download/ResumeData.h"
#include "support/Text.h"

#include <QAccessible>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>

namespace kelpa {
namespace {

TEST(InstallerApplicationTest, LaunchCleansUpThenShapesTheWindowThenTheFlowRuns) {
    test::RecordingFactories recording;
    InstallerApplication* launched = nullptr;
    bool windowShapedAtCleanUp = true;
    size_t callsAtCleanUp = 1;
    InstallerApplication application({recording.factories(), QStringLiteral("/nonexistent/Kelpa Installer.app"),
                                      [&] {
                                          windowShapedAtCleanUp = launched->window()->size() == QSize(540, 90);
                                          callsAtCleanUp = recording.calls.size();
                                      },
                                      [] {}});
    launched = &application;
    application.launch();

    EXPECT_FALSE(windowShapedAtCleanUp);
    EXPECT_EQ(callsAtCleanUp, 0u);
    QWidget* window = application.window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->size(), QSize(540, 90));
    EXPECT_EQ(window->windowTitle(), localized("window_title"));
    // Assistive technology reads the window by its title.
    QAccessibleInterface* accessibleWindow = QAccessible::queryAccessibleInterface(window);
    ASSERT_NE(accessibleWindow, nullptr);
    EXPECT_EQ(accessibleWindow->text(QAccessible::Name), localized("window_title"));
    EXPECT_EQ(accessibleWindow->role(), QAccessible::Window);
    ViewController* controller = application.viewController();
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->window(), window);
    EXPECT_EQ(controller->geometry(), QRect(0, 0, 540, 90));
    EXPECT_TRUE(recording.calls.empty());  // nothing runs before the event loop

    test::drainEvents();
    const auto asked = [&](const std::string& call) {
        return std::find(recording.calls.begin(), recording.calls.end(), call) != recording.calls.end();
    };
    EXPECT_TRUE(asked("campaign"));
    EXPECT_TRUE(asked("system check"));
    // No icon in a bundle that does not exist: the view stays empty and nothing fails.
    EXPECT_NE(controller->statusLabel(), nullptr);
}

bool asked(const test::Log& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// SIGTERM and SIGINT end the application the way a quit does: the window goes, the flow is closed
// (the installation cancelled), then the loop ends; afterwards the signal's default handling is back.
class TerminationSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(TerminationSignalTest, EndsTheApplicationLikeAQuit) {
    test::RecordingFactories recording;
    int loopEnds = 0;
    {
        InstallerApplication application(
            {recording.factories(), QStringLiteral("/nonexistent/Kelpa Installer.app"), [] {}, [&] { ++loopEnds; }});
        application.launch();
        test::drainEvents();
        ASSERT_TRUE(application.window()->isVisible());
        ASSERT_EQ(std::raise(GetParam()), 0);
        ASSERT_TRUE(test::spinUntil([&] { return loopEnds > 0; }, std::chrono::seconds(10)));
        EXPECT_EQ(loopEnds, 1);
        EXPECT_FALSE(application.window()->isVisible());
        EXPECT_TRUE(asked(recording.calls, "cancel install"));
        EXPECT_FALSE(asked(recording.calls, "launch"));
        EXPECT_EQ(application.exitStatus(), exitstatus::quitBeforeTheEnd);
    }
    struct sigaction now = {};
    ASSERT_EQ(sigaction(GetParam(), nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& row) { return std::string(row.param == SIGTERM ? "SIGTERM" : "SIGINT"); });

// Without a clean-up of its own the launch runs the product's: an abandoned partial download in the
// temporary folder, unwritten for two hours, is gone before the window is shown.
TEST(InstallerApplicationTest, LaunchRunsTheRealCleanUpOfTheTemporaryFolder) {
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QByteArray previous = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(temp.path()));
    const QString stale = temp.filePath(ResumeData::newPartialFileName());
    const QString fresh = temp.filePath(ResumeData::newPartialFileName());
    for (const QString& path : {stale, fresh}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const qint64 twoHoursAgo = QDateTime::currentSecsSinceEpoch() - 2 * 3600;
    const struct timespec times[2] = {{twoHoursAgo, 0}, {twoHoursAgo, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(stale).constData(), times, 0), 0);

    test::RecordingFactories recording;
    InstallerApplication application(
        {recording.factories(), QStringLiteral("/nonexistent/Kelpa Installer.app"), {}, [] {}});
    application.launch();
    const bool staleGone = !QFile::exists(stale);
    const bool freshKept = QFile::exists(fresh);
    if (previous.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", previous);
    EXPECT_TRUE(staleGone);
    EXPECT_TRUE(freshKept);
}

}  // namespace
}  // namespace kelpa
