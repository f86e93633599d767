// The launch as a whole, with recording services: clean-up first, then the window's shape, the
// controller as its content, and the flow only once the event loop runs.
#include "FakeServices.h"
#include "WidgetTestSupport.h"

#include "app/InstallerApplication.h"
#include "app/ProgressBarView.h"
#include "app/ViewController.h"
#include "support/Text.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <algorithm>

namespace kelpa {
namespace {

TEST(InstallerApplicationTest, LaunchCleansUpThenShapesTheWindowThenTheFlowRuns) {
    test::RecordingFactories recording;
    InstallerApplication* launched = nullptr;
    bool windowShapedAtCleanUp = true;
    size_t callsAtCleanUp = 1;
    InstallerApplication application({recording.factories(), QStringLiteral("/nonexistent/Kelpa Installer.app"), [&] {
                                          windowShapedAtCleanUp = launched->window()->size() == QSize(540, 90);
                                          callsAtCleanUp = recording.calls.size();
                                      }});
    launched = &application;
    application.launch();

    EXPECT_FALSE(windowShapedAtCleanUp);
    EXPECT_EQ(callsAtCleanUp, 0u);
    QWidget* window = application.window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->size(), QSize(540, 90));
    EXPECT_EQ(window->windowTitle(), localized("window_title"));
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

}  // namespace
}  // namespace kelpa
