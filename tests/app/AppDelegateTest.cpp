// The window after launch: the clean-up first, then a fixed 540 × 90 window without title-bar
// buttons that closes whenever asked and moves when its background is dragged.
#include "WidgetTestSupport.h"

#include "app/AppDelegate.h"
#include "support/Text.h"
#include "support/Translations.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace kelpa {
namespace {

// Hands plain widgets to the delegate's launch call and checks what has become of them. The window
// tests start from the same 800 × 600 untitled window, so a new size, title or set of flags must
// come from the delegate. The clean-up is a callback given at construction, while windows are
// passed at launch as raw pointers and stay owned by the test. The fixture installs the English
// texts around each test, because the title is looked up in them.
constexpr Qt::WindowFlags titleBarButtons =
    Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint;

class AppDelegateTest : public ::testing::Test {
protected:
    // A fixed locale keeps the expected title independent of the machine's language.
    AppDelegateTest() { installTranslations(QLocale(QLocale::English)); }
    ~AppDelegateTest() override { removeTranslations(); }

    // A window as the platform creates it: resizable, with the usual buttons, one child view.
    static std::unique_ptr<QWidget> plainWindow() {
        // The stay-on-top hint is a marker: a delegate that replaced the flags instead of
        // adjusting them would lose it.
        auto window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
        auto* layout = new QVBoxLayout(window.get());
        // Without margins the child fills the window, so a press on the child stands for a press
        // on the background.
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new QWidget);
        window->resize(800, 600);
        return window;
    }
};

TEST_F(AppDelegateTest, CleanUpRunsBeforeTheWindowIsConfigured) {
    std::unique_ptr<QWidget> window = plainWindow();
    QSize sizeDuringCleanUp;
    QString titleDuringCleanUp;
    int cleanUps = 0;
    // Records the window as it is at the moment of the call. Still 800 × 600 and untitled means
    // that configuration had not begun.
    AppDelegate delegate([&] {
        ++cleanUps;
        sizeDuringCleanUp = window->size();
        titleDuringCleanUp = window->windowTitle();
    });
    delegate.applicationDidFinishLaunching({window.get()});
    EXPECT_EQ(cleanUps, 1);
    EXPECT_EQ(sizeDuringCleanUp, QSize(800, 600));
    EXPECT_TRUE(titleDuringCleanUp.isEmpty());
    EXPECT_EQ(window->size(), QSize(540, 90));
}

TEST_F(AppDelegateTest, WithoutAWindowOnlyTheCleanUpRuns) {
    int cleanUps = 0;
    AppDelegate delegate([&] { ++cleanUps; });
    // An empty list must not be read for a first window, and the clean-up still has to run exactly
    // once.
    delegate.applicationDidFinishLaunching({});
    EXPECT_EQ(cleanUps, 1);
}

TEST_F(AppDelegateTest, WindowIsFixedAt540By90WithoutButtonsAndTitled) {
    std::unique_ptr<QWidget> window = plainWindow();
    AppDelegate delegate([] {});
    delegate.applicationDidFinishLaunching({window.get()});
    window->show();
    test::drainEvents();

    EXPECT_EQ(window->size(), QSize(540, 90));
    EXPECT_EQ(window->minimumSize(), QSize(540, 90));
    EXPECT_EQ(window->maximumSize(), QSize(540, 90));
    // Equal minimum and maximum sizes make Qt clamp the request: 900 × 300 comes out as 540 × 90.
    window->resize(900, 300);
    EXPECT_EQ(window->size(), QSize(540, 90));

    const Qt::WindowFlags flags = window->windowFlags();
    EXPECT_EQ(flags & titleBarButtons, Qt::WindowFlags());
    // Without this hint Qt adds its default title-bar buttons to a window, so clearing the three
    // button flags would not be enough.
    EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
    EXPECT_TRUE(flags & Qt::WindowTitleHint);
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);  // traits it was created with stay
    EXPECT_TRUE(window->isWindow());

    EXPECT_EQ(window->windowTitle(), localized("window_title"));
    // The literal shows that the English table was really used; a lookup that fell back to some
    // other text could still equal itself in the check before.
    EXPECT_EQ(window->windowTitle(), QStringLiteral("kelpa Installer"));
    // The window belongs to a unique_ptr. If closing also deleted it, it would be destroyed twice.
    EXPECT_FALSE(window->testAttribute(Qt::WA_DeleteOnClose));
}

TEST_F(AppDelegateTest, CloseIsAlwaysAllowedAndKeepsTheWindow) {
    std::unique_ptr<QWidget> window = plainWindow();
    // QPointer turns null when its widget is destroyed, which tells a hidden window from a deleted
    // one.
    QPointer<QWidget> watched = window.get();
    AppDelegate delegate([] {});
    delegate.applicationDidFinishLaunching({window.get()});
    window->show();
    EXPECT_TRUE(delegate.windowShouldClose(window.get()));
    EXPECT_TRUE(delegate.applicationShouldTerminate());
    // close() returns true only if the close event was accepted, so this tests the real path
    // besides the delegate's answer.
    EXPECT_TRUE(window->close());
    test::drainEvents();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(watched.isNull());
}

TEST_F(AppDelegateTest, DraggingTheBackgroundMovesTheWindow) {
    std::unique_ptr<QWidget> window = plainWindow();
    AppDelegate delegate([] {});
    delegate.applicationDidFinishLaunching({window.get()});
    window->move(100, 100);
    window->show();
    test::drainEvents();
    // Read after showing, since the platform may place the window elsewhere than asked; the final
    // check is relative to this point.
    const QPoint start = window->pos();

    // Pressed on a child view that takes no mouse input: the press reaches the window.
    QWidget* background = window->findChildren<QWidget*>().first();
    const QPoint local(10, 10);
    // Worked out once, before anything moves, so the offsets count from the original press. With
    // the content at (100, 100), the press is at (110, 110), the move at (140, 130), and the
    // window should shift by (30, 20).
    const QPoint global = background->mapToGlobal(local);
    auto send = [&](QEvent::Type type, QPoint offset, Qt::MouseButtons buttons) {
        QMouseEvent event(type, QPointF(local + offset), QPointF(global + offset), Qt::LeftButton, buttons,
                          Qt::NoModifier);
        // sendEvent delivers before it returns, so an event on the stack is enough.
        QApplication::sendEvent(background, &event);
    };
    send(QEvent::MouseButtonPress, {}, Qt::LeftButton);
    send(QEvent::MouseMove, {30, 20}, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, {30, 20}, Qt::NoButton);
    test::drainEvents();
    EXPECT_EQ(window->pos(), start + QPoint(30, 20));
}

}  // namespace
}  // namespace kelpa
