// Every way out during the installation, with the real window, delegate, view and quitter and a
// flow held by the test: the windows go at once, the flow is closed, and only once it has finished
// closing does the event loop end.
#include "FakeFlowModel.h"
#include "WidgetTestSupport.h"
#include "testing/CoroTest.h"

#include "app/AppDelegate.h"
#include "app/ApplicationQuitter.h"
#include "app/ViewController.h"
#include "support/Translations.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace kelpa {
namespace {

using test::drainEvents;
using test::FakeFlowModel;

// Walks every top-level widget rather than just the test's own window, because a QMessageBox is a
// window of its own even when it has a parent. An alert left on screen after quitting is therefore
// found too.
bool anyWindowVisible() {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible()) return true;
    return false;
}

// Two routes lead to the quitter: the delegate's terminationRequested signal and the callback
// handed to the controller. The flow pointer stays usable only as long as the model moved into the
// controller lives.
class QuittingTest : public ::testing::Test {
protected:
    QuittingTest() {
        installTranslations(QLocale(QLocale::English));
        auto model = std::make_unique<FakeFlowModel>();
        flow = model.get();
        // Set before anything can ask to quit, so that the tests can look at the time between the
        // request and finishClose().
        flow->holdClose = true;
        quitter.setFlow(flow);
        QObject::connect(&delegate, &AppDelegate::terminationRequested, &quitter, &ApplicationQuitter::requestQuit);
        window = std::make_unique<QWidget>(nullptr, Qt::Window);
        controller = new ViewController(std::move(model), {{}, [this] { quitter.requestQuit(); }, {}, {}});
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        // The layout gives the controller the window as its parent, and the window deletes it; the
        // raw pointer kept in the fixture owns nothing.
        layout->addWidget(controller);
        controller->viewDidLoad();
        delegate.applicationDidFinishLaunching({window.get()});
        window->show();
        window->activateWindow();
        drainEvents();
    }
    // The held close is released while the quitter and window still exist. Boxes are disconnected
    // because the window, with its alerts, is destroyed only after this body has run.
    ~QuittingTest() override {
        flow->finishClose();
        drainEvents();
        for (QMessageBox* box : window->findChildren<QMessageBox*>()) box->disconnect();
        removeTranslations();
    }

    // Declared before the quitter, so it outlives the callback that counts in it.
    int loopEnds = 0;
    AppDelegate delegate{[] {}};
    ApplicationQuitter quitter{[this] { ++loopEnds; }};
    std::unique_ptr<QWidget> window;
    ViewController* controller = nullptr;
    FakeFlowModel* flow = nullptr;
};

struct WayOut {
    const char* name;
    std::function<void(QuittingTest&, QWidget&, FakeFlowModel&)> take;
};

// The parameter comes in through WithParamInterface because QuittingTest is a plain test fixture.
class QuittingWaysTest : public QuittingTest, public ::testing::WithParamInterface<WayOut> {};

TEST_P(QuittingWaysTest, WindowsGoAtOnceAndTheLoopEndsOnceTheFlowIsClosed) {
    flow->publish(InstallState::installing());
    drainEvents();
    GetParam().take(*this, *window, *flow);
    drainEvents();

    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(anyWindowVisible());
    EXPECT_TRUE(quitter.isQuitting());
    EXPECT_EQ(flow->closes, 1);
    EXPECT_EQ(loopEnds, 0) << "the copy under way is still being waited for";

    // Asking again changes nothing.
    quitter.requestQuit();
    // Repeats the request by both routes, directly and through the window; the close count must
    // stay at 1.
    window->close();
    drainEvents();
    EXPECT_EQ(flow->closes, 1);

    flow->finishClose();
    drainEvents();
    EXPECT_EQ(loopEnds, 1);
}

// Keys reach shortcuts only in an active window, hence the wait. A failed ASSERT leaves this
// function alone, and the caller's expectations still run.
void pressKeys(QWidget& window, Qt::Key key) {
    ASSERT_TRUE(test::spinUntil([&] { return QApplication::activeWindow() == &window; }, std::chrono::seconds(5)));
    QTest::keyClick(&window, key, Qt::ControlModifier);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, QuittingWaysTest,
    ::testing::Values(
        WayOut{"WindowSystemCloses", [](QuittingTest&, QWidget& window, FakeFlowModel&) { window.close(); }},
        // The window has no close button; the keyboard still closes it and still quits.
        WayOut{"KeyboardCloses", [](QuittingTest&, QWidget& window, FakeFlowModel&) { pressKeys(window, Qt::Key_W); }},
        WayOut{"KeyboardQuits", [](QuittingTest&, QWidget& window, FakeFlowModel&) { pressKeys(window, Qt::Key_Q); }},
        WayOut{"AlertButton",
               [](QuittingTest&, QWidget& window, FakeFlowModel& flow) {
                   flow.publish(InstallState::failed(InstallerError::serverUnreachable()));
                   // The alert is made when the event loop renders the state, so it cannot be
                   // looked for earlier.
                   drainEvents();
                   const QList<QMessageBox*> alerts = window.findChildren<QMessageBox*>();
                   ASSERT_EQ(alerts.size(), 1);
                   alerts.first()->buttons().first()->click();
               }}),
    [](const auto& row) { return std::string(row.param.name); });

// No setFlow() call is made here, so there is no close to wait for.
TEST(ApplicationQuitterTest, WithoutAFlowTheLoopEndsAtOnce) {
    int loopEnds = 0;
    ApplicationQuitter quitter([&] { ++loopEnds; });
    quitter.requestQuit();
    drainEvents();
    EXPECT_EQ(loopEnds, 1);
}

}  // namespace
}  // namespace kelpa
