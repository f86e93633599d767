// The main view offscreen, driven by a fake flow: the frames at 540 × 90, what each state shows, the
// network alert, the error alert, the reinstall prompt and what a screen reader reads.
#include "FakeFlowModel.h"
#include "WidgetTestSupport.h"
#include "testing/CoroTest.h"

#include "app/AppIconView.h"
#include "app/DisplayText.h"
#include "app/ProgressBarView.h"
#include "app/ViewController.h"
#include "flow/ReleaseSignatureError.h"
#include "resources/Languages.h"
#include "support/Text.h"
#include "support/Translations.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPromise>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kelpa {
namespace {

using test::drainEvents;
using test::FakeFlowModel;

// The start time is the real clock's, not the fixture's. Tests that check the time left build
// their progress from the fixture's clock instead.
DownloadProgress progressOf(qint64 written, qint64 total) {
    return DownloadProgress{written, total, 1000.0, QDateTime::currentDateTimeUtc()};
}

// A failure and an error from outside whose text is markup.
class MarkupError final : public Error {
public:
    QString domain() const override { return QStringLiteral("Test"); }
    qint64 code() const override { return 1; }
    // A label that detects or accepts rich text would turn this into bold and coloured words and
    // an image. TextsFromOutsideAreShownAsPlainText expects the same characters back in the alert.
    QString localizedDescription() const override {
        return QStringLiteral("<b>bold</b> <font color=red>red</font> <img src=\"/tmp/x.png\">");
    }
};

// The alerts on the window that are still open.
QList<QMessageBox*> openAlerts(QWidget* window) {
    // Children can include boxes that were dismissed but not yet deleted, or made but not yet
    // shown, so visibility decides which ones count.
    QList<QMessageBox*> open;
    for (QMessageBox* box : window->findChildren<QMessageBox*>())
        if (box->isVisible()) open.append(box);
    return open;
}

// Drives the real controller through the fake model. The icon future is already finished and the
// clock is a plain member, so nothing here depends on reading files or on real time except where a
// test waits for focus or for a window.
class ViewControllerTest : public ::testing::Test {
protected:
    ViewControllerTest() {
        installTranslations(QLocale(QLocale::English));
        auto model = std::make_unique<FakeFlowModel>();
        // The pointer is taken before the model is moved into the controller, which owns it from
        // then on. It must not be used after the window has deleted the controller.
        flow = model.get();
        QImage icon(108, 108, QImage::Format_ARGB32_Premultiplied);
        icon.fill(Qt::darkGreen);
        // The callbacks read the fixture's members when they are called, so a test moves time just
        // by assigning clock, and resets the quit count by assigning quits.
        controller = new ViewController(std::move(model), {QtFuture::makeReadyFuture(icon), [this] { ++quits; },
                                                           [this] { return clock; }, QStringLiteral("Linux 5.4")});
        auto* layout = new QVBoxLayout(&window);
        // Without margins the controller fills the whole window, which the frame checks at 540 ×
        // 90 depend on.
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(controller);
        window.resize(540, 90);
    }
    // The window is the first member and so the last one destroyed, after quits and clock,
    // although the controller's callbacks refer to both. Cutting the boxes' connections here keeps
    // a box that closes during that destruction from calling back.
    ~ViewControllerTest() override {
        // Alerts end with the window; nothing may quit afterwards.
        for (QMessageBox* box : window.findChildren<QMessageBox*>()) box->disconnect();
        // The translation applies to the whole application, so a test that ended in another
        // language would otherwise leave it behind.
        removeTranslations();
    }

    // Loads before showing, as the installer's window is first seen with its contents. Tests about
    // alerts raised before the window is on screen call viewDidLoad() themselves and show the
    // window later.
    void load() {
        controller->viewDidLoad();
        window.show();
        drainEvents();
    }
    // States are rendered from the event loop, so the drain is what makes the result visible to
    // the next line. Tests about queueing call flow->publish() directly instead.
    void publish(InstallState state) {
        flow->publish(std::move(state));
        drainEvents();
    }
    QString label() const { return controller->statusLabel()->text(); }
    // The fraction of the state last rendered, which is not the same as what the bar draws: after
    // a failure this is 0, while the bar still draws and reads the progress it had reached.
    double bar() const { return controller->progressBarView()->currentFraction(); }

    // Must stay the first member: see the destructor. The controller, its views and the alerts all
    // hang below it and go with it.
    QWidget window;
    ViewController* controller = nullptr;
    FakeFlowModel* flow = nullptr;
    int quits = 0;
    // Fixed, and moved only by the tests, so that the time a transfer has run is exact.
    QDateTime clock = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
};

// The accessors return null until viewDidLoad(), so callers must not use them before it. The drain
// makes sure that no start was queued by the constructor either.
TEST_F(ViewControllerTest, ConstructionBuildsNoViewAndStartsNothing) {
    EXPECT_EQ(controller->statusLabel(), nullptr);
    EXPECT_EQ(controller->appIconView(), nullptr);
    EXPECT_EQ(controller->progressBarView(), nullptr);
    EXPECT_EQ(controller->networkErrorAlert(), nullptr);
    drainEvents();
    EXPECT_EQ(flow->starts, 0);
}

TEST_F(ViewControllerTest, LoadingRendersTheCurrentStateAndStartsTheFlowOnce) {
    controller->viewDidLoad();
    EXPECT_EQ(flow->starts, 0);  // started from the event loop, not inside viewDidLoad
    // The second call comes while the start queued by the first is still pending, the case in
    // which a missing guard would start the flow twice.
    controller->viewDidLoad();
    drainEvents();
    EXPECT_EQ(flow->starts, 1);
    EXPECT_EQ(label(), InstallState::idle().statusText());
    EXPECT_EQ(label(), QStringLiteral("Preparing to install kelpa…"));
    EXPECT_EQ(bar(), 0);
}

TEST_F(ViewControllerTest, FramesAt540By90FollowTheColumnLayout) {
    load();
    ASSERT_EQ(controller->size(), QSize(540, 90));
    // The icon is centred in the height: (90 − 54) / 2 = 18.
    EXPECT_EQ(controller->appIconView()->geometry(), QRect(16, 18, 54, 54));

    QLabel* status = controller->statusLabel();
    const QFontMetrics metrics(status->font());
    EXPECT_EQ(status->font().pixelSize(), 13);
    // "PingFang SC" where it is installed, the default label font elsewhere.
    const QString family = QFontDatabase::families().contains(QStringLiteral("PingFang SC"))
                               ? QStringLiteral("PingFang SC")
                               : QApplication::font("QLabel").family();
    EXPECT_EQ(status->font().family(), family);
    EXPECT_TRUE(status->wordWrap());
    EXPECT_EQ(status->geometry(), QRect(88, 26, 432, metrics.height()));  // 16 + 54 + 18; 540 − 20

    const QRect stack = controller->stackView()->geometry();
    // QRect::bottom() is the last row inside the rectangle, so + 1 gives the first free row and +
    // 10 the gap between the label and the bar.
    EXPECT_EQ(stack, QRect(88, status->geometry().bottom() + 1 + 10, 432, 6));
    EXPECT_EQ(controller->progressBarView()->geometry(), QRect(0, 0, 432, 6));
    // Row 89 is the last one of a window 90 high, so the bar must end by then to be seen whole.
    EXPECT_LE(stack.bottom(), 89);

    // Children in the order icon, stack, label.
    const QObjectList children = controller->children();
    // The order of children is also the stacking order, later ones on top. The icon comes directly
    // before the stack, while the label need only come somewhere after it.
    EXPECT_EQ(children.indexOf(controller->appIconView()), children.indexOf(controller->stackView()) - 1);
    EXPECT_LT(children.indexOf(controller->stackView()), children.indexOf(status));
}

TEST_F(ViewControllerTest, LongStatusWrapsToAtMostTwoLines) {
    load();
    const QFontMetrics metrics(controller->statusLabel()->font());
    // The second line adds its full height to one line step. The leading below the last line is
    // not counted, so this is less than twice the line spacing wherever a font has leading.
    const int twoLines = metrics.lineSpacing() + metrics.height();
    // The long run of spaces and the 440 characters of words after it give the text far more than
    // two lines to fill, so the height must be cut off and not merely happen to fit.
    publish(InstallState::downloading(progressOf(1, 2), QString(12, QLatin1Char('9')) + QString(30, QLatin1Char(' ')) +
                                                            QStringLiteral("more words ").repeated(40)));
    const QRect status = controller->statusLabel()->geometry();
    EXPECT_EQ(status.height(), twoLines);
    // The bar follows the label down: the gap stays at 10 and the bar still ends inside the
    // window.
    EXPECT_EQ(controller->stackView()->geometry().top(), status.bottom() + 1 + 10);
    EXPECT_LE(controller->stackView()->geometry().bottom(), 89);
}

// A download fills the first 95 % of the bar: half of it gives 0.5 × 0.95 = 0.475, and three
// quarters give 0.7125. Verifying stands at 0.95 and installing at 0.96, and only completion
// reaches 1.
TEST_F(ViewControllerTest, EachStateBecomesItsTextAndBarPosition) {
    load();
    struct Case {
        InstallState state;
        double fraction;
    };
    const Case cases[] = {
        {InstallState::checkingSystem(), 0},
        {InstallState::fetchingRelease(), 0},
        {InstallState::downloading(progressOf(50, 100), QStringLiteral("2.4.1")), 0.475},
        {InstallState::resuming(progressOf(75, 100)), 0.7125},
        {InstallState::verifying(), 0.95},
        {InstallState::installing(), 0.96},
        {InstallState::completed(), 1.0},
    };
    for (const Case& c : cases) {
        publish(c.state);
        // Only the first line is compared, because a download adds its amounts on a second one.
        EXPECT_EQ(label().section(QLatin1Char('\n'), 0, 0), c.state.statusText());
        EXPECT_DOUBLE_EQ(bar(), c.fraction);
    }
    EXPECT_TRUE(openAlerts(&window).isEmpty());
    EXPECT_EQ(quits, 0);
}

TEST_F(ViewControllerTest, StatesAreRenderedFromTheMainQueueInOrder) {
    load();
    // Published without draining in between, so both states are waiting when the loop runs. The
    // later one must win.
    flow->publish(InstallState::verifying());
    flow->publish(InstallState::installing());
    EXPECT_EQ(label(), InstallState::idle().statusText());  // nothing rendered inside the publisher's call
    drainEvents();
    EXPECT_EQ(label(), InstallState::installing().statusText());
}

// By default the start time is a null QDateTime, for tests in which the time left plays no part.
// With a start time, the 12.9 MB still to come at 1 MB/s would take 12.9 seconds.
DownloadProgress sevenOfTwenty(QDateTime startedAt = {}) {
    return DownloadProgress{7'100'000, 20'000'000, 1'000'000.0, startedAt};
}

TEST_F(ViewControllerTest, WhileWaitingTheLineSaysSoAndOneAlertOffersToKeepWaiting) {
    load();
    publish(InstallState::downloading(sevenOfTwenty(), QStringLiteral("2.4.1")));
    // The flow may report the same wait repeatedly; three reports must share one alert rather than
    // stack up three.
    for (int i = 0; i < 3; ++i) publish(InstallState::waitingForNetwork(sevenOfTwenty()));

    EXPECT_EQ(label(), QStringLiteral("Waiting for the network connection…\n7.1 MB of 20.0 MB downloaded"));
    const QList<QMessageBox*> alerts = openAlerts(&window);
    ASSERT_EQ(alerts.size(), 1);
    QMessageBox* alert = alerts.first();
    // The controller's own pointer must name the alert on screen, since this is how it is found
    // again when the network returns.
    EXPECT_EQ(controller->networkErrorAlert(), alert);
    EXPECT_EQ(alert->text(), localized("stub_error_network_title"));
    EXPECT_EQ(alert->informativeText(), localized("stub_network_wait"));
    EXPECT_EQ(alert->icon(), QMessageBox::Warning);
    // Beside the window, not modal: the window's close and the quit keys still reach the application.
    EXPECT_EQ(alert->windowModality(), Qt::NonModal);
    // Checks the application as well as the alert's own setting, so that no other modal window
    // holds back input either.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(alert->parentWidget(), &window);
    ASSERT_EQ(alert->buttons().size(), 2);
    EXPECT_EQ(alert->defaultButton()->text(), QStringLiteral("Keep Waiting"));
    // Return presses the default button and Escape the escape button. Making them the same one
    // means neither key can end the installation by accident.
    EXPECT_EQ(alert->escapeButton(), alert->defaultButton());
    // Waiting has no position of its own, so the state's fraction is 0 even though 7.1 MB are
    // already there. What the bar draws is checked in
    // ScreenReaderReadsTheStatusLineAndTheProgress.
    EXPECT_EQ(bar(), 0);
    EXPECT_EQ(quits, 0);
}

// Every way of dismissing the network alert keeps waiting, except its Quit button.
TEST_F(ViewControllerTest, OnlyQuitOnTheNetworkAlertQuits) {
    struct Case {
        const char* name;
        std::function<void(QMessageBox&)> take;
        int quits;
    };
    // Makes an action that sends one key to the alert. The key goes straight to the focused
    // widget, so the focus must have arrived on the default button first; if it does not within
    // five seconds, the ASSERT ends this action alone.
    const auto press = [](Qt::Key key) {
        return [key](QMessageBox& alert) {
            alert.activateWindow();
            ASSERT_TRUE(test::spinUntil([&] { return QApplication::focusWidget() == alert.defaultButton(); },
                                        std::chrono::seconds(5)));
            QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
            QApplication::sendEvent(QApplication::focusWidget(), &event);
        };
    };
    const Case cases[] = {
        {"Return", press(Qt::Key_Return), 0},
        {"Escape", press(Qt::Key_Escape), 0},
        {"closed", [](QMessageBox& alert) { alert.close(); }, 0},
        {"Keep Waiting", [](QMessageBox& alert) { alert.defaultButton()->click(); }, 0},
        {"Quit",
         [](QMessageBox& alert) {
             // Found by its English text, which holds because the fixture installs English. The
             // list is a copy, so a click that closes the alert does not disturb the loop over it.
             for (QAbstractButton* button : alert.buttons())
                 if (button->text() == QStringLiteral("Quit")) button->click();
         },
         1},
    };
    load();
    for (const Case& c : cases) {
        quits = 0;
        // The state is the same as in the round before, yet a new alert is expected: once the user
        // has dismissed one, the next report of the wait shows another.
        publish(InstallState::waitingForNetwork(std::nullopt));
        const QList<QMessageBox*> alerts = openAlerts(&window);
        ASSERT_EQ(alerts.size(), 1) << c.name;
        c.take(*alerts.first());
        drainEvents();
        EXPECT_TRUE(openAlerts(&window).isEmpty()) << c.name;
        // The pointer must be cleared when the alert goes, or the next report would find an alert
        // that is no longer there.
        EXPECT_EQ(controller->networkErrorAlert(), nullptr) << c.name;
        EXPECT_EQ(quits, c.quits) << c.name;
    }
}

TEST_F(ViewControllerTest, ResumingEndsTheNetworkAlertWithoutQuitting) {
    load();
    publish(InstallState::waitingForNetwork(std::nullopt));
    ASSERT_EQ(openAlerts(&window).size(), 1);
    // The alert is closed by the program here, not by a button. That must not count as an answer,
    // so the quit count stays at 0.
    publish(InstallState::resuming(std::nullopt));
    EXPECT_TRUE(openAlerts(&window).isEmpty());
    EXPECT_EQ(controller->networkErrorAlert(), nullptr);
    EXPECT_EQ(label(), InstallState::resuming(std::nullopt).statusText());
    // A later loss shows a fresh alert.
    publish(InstallState::waitingForNetwork(std::nullopt));
    EXPECT_EQ(openAlerts(&window).size(), 1);
    EXPECT_EQ(quits, 0);
}

// What each failure's alert says, and its one button; "damaged" only for a digest mismatch.
TEST_F(ViewControllerTest, EachFailureHasItsOwnAlert) {
    // The title, message and button are translation keys, looked up again in each language, so a
    // row needs no text of its own.
    struct Case {
        const char* name;
        InstallerError error;
        const char* title;
        const char* message;
        const char* button;
    };
    const Case cases[] = {
        {"no network at launch", InstallerError::noNetwork(), "stub_error_network_title", "stub_no_network",
         "stub_btn_quit"},
        {"release not verified",
         InstallerError::downloadFailed(
             std::make_shared<ReleaseSignatureError>(ReleaseSignatureError::Check::unverified)),
         "stub_error_release_title", "stub_release_unverified", "stub_btn_ok"},
        {"archive error status", InstallerError::downloadFailed(urlError(UrlErrorCode::badServerResponse)),
         "stub_error_server_title", "stub_server_error_status", "stub_btn_ok"},
        {"manifest server", InstallerError::serverUnreachable(), "stub_error_server_title", "stub_server_error",
         "stub_btn_ok"},
        {"digest mismatch", InstallerError::checksumMismatch(), "stub_error_verify_title", "stub_verify_failed",
         "stub_btn_ok"},
        {"extraction", InstallerError::extractionFailed(), "stub_error_extract_title", "stub_extract_failed",
         "stub_btn_ok"},
        {"older system", InstallerError::unsupportedMacOSVersion(), "stub_error_system_title",
         "stub_unsupported_os_version", "stub_btn_ok"},
        {"disk", InstallerError::insufficientDiskSpace(312'000'000, 800'000'000, QStringLiteral("/Applications")),
         "stub_error_disk_title", "stub_disk_space_needed", "stub_btn_ok"},
    };
    load();
    for (const char* language : languages) {
        installTranslations(QLocale(QString::fromLatin1(language)));
        for (const Case& c : cases) {
            const std::string name = std::string(language) + " " + c.name;
            // The same controller shows every failure in turn. That works because quitting only
            // raises the fixture's counter, and because each alert is clicked away before the next
            // one is expected to be alone.
            publish(InstallState::failed(c.error));
            const QList<QMessageBox*> alerts = openAlerts(&window);
            ASSERT_EQ(alerts.size(), 1) << name;
            EXPECT_EQ(alerts.first()->text(), localized(c.title)) << name;
            // The disk message takes the folder, then 800.0 MB, then 312.0 MB, the reverse of the
            // order in which the error was given its two amounts. The other messages are formatted
            // with the system version handed to the controller.
            const QString expected =
                c.error.kind() == InstallerError::Kind::insufficientDiskSpace
                    ? localized(c.message).arg(QStringLiteral("/Applications"), QStringLiteral("800.0 MB"),
                                               QStringLiteral("312.0 MB"))
                    : localizedFormat(c.message, QStringLiteral("Linux 5.4"));
            EXPECT_EQ(alerts.first()->informativeText(), expected) << name;
            ASSERT_EQ(alerts.first()->buttons().size(), 1) << name;
            EXPECT_EQ(alerts.first()->buttons().first()->text(), localized(c.button)) << name;
            alerts.first()->buttons().first()->click();
            drainEvents();
        }
    }
    // The button is translated, and the system alert names the version needed.
    EXPECT_EQ(localized("stub_btn_ok"), QStringLiteral("好"));
    installTranslations(QLocale(QLocale::English));
    EXPECT_EQ(localizedFormat("stub_unsupported_os_version", QStringLiteral("Linux 5.4")),
              QStringLiteral("kelpa needs Linux 5.4 or later."));
}

// A download after a damaged one starts the bar from its start and says which pass it is.
TEST_F(ViewControllerTest, ANewPassStartsTheBarAgainAndSaysWhichItIs) {
    load();
    // All 20 MB are written, so the bar stands at 1 × 0.95 and keeps that place through verifying.
    publish(InstallState::downloading({20'000'000, 20'000'000, 1e6, clock}, QStringLiteral("2.4.1")));
    publish(InstallState::verifying());
    ProgressBarView* progress = controller->progressBarView();
    ASSERT_GT(progress->shownPercent(), 90);
    // The argument is the number of the pass. The second pass sets the bar back to zero at once,
    // instead of leaving the fill of the damaged download until new data overtakes it.
    publish(InstallState::fetchingRelease(2));
    EXPECT_EQ(progress->displayedFillWidth(), 0);
    EXPECT_EQ(progress->shownPercent(), 0);
    EXPECT_EQ(label(), QStringLiteral("Downloading again, 2 of 3…"));
    publish(InstallState::downloading({2'000'000, 20'000'000, 1e6, clock}, QStringLiteral("2.4.1"), 2));
    EXPECT_EQ(label().section(QLatin1Char('\n'), 0, 0), QStringLiteral("Downloading again, 2 of 3…"));
    // 2 of 20 MB is 0.1 × 0.95 = 9.5 %, shown rounded as 10.
    EXPECT_EQ(progress->shownPercent(), 10);
}

TEST_F(ViewControllerTest, WithoutASizeTheBarIsBusyAndTheLineGivesTheAmount) {
    load();
    // A total of 0 stands for an unknown size: there is no fraction to draw and no total to name,
    // so the line gives just the amount.
    publish(InstallState::downloading({3'200'000, 0, 1e6, clock}, QStringLiteral("2.4.1")));
    EXPECT_TRUE(controller->progressBarView()->isBusy());
    EXPECT_EQ(label(), QStringLiteral("Downloading kelpa 2.4.1…\n3.2 MB downloaded"));
    QAccessibleInterface* progress = QAccessible::queryAccessibleInterface(controller->progressBarView());
    EXPECT_EQ(progress->valueInterface()->maximumValue().toInt(), 0);  // no range: busy
    // The same transfer with a known size must leave the busy look again.
    publish(InstallState::downloading({3'200'000, 20'000'000, 1e6, clock}, QStringLiteral("2.4.1")));
    EXPECT_FALSE(controller->progressBarView()->isBusy());
}

// Amount, total and time left, from a smoothed speed once the transfer has run three seconds.
TEST_F(ViewControllerTest, TheLineGivesTheAmountAndOnceSteadyTheTimeLeft) {
    load();
    for (const char* language : languages) {
        installTranslations(QLocale(QString::fromLatin1(language)));
        // Each language begins a transfer of its own at the current clock, so the three-second
        // wait is measured afresh.
        const QDateTime started = clock;
        // Ten reports a second for four seconds at about 1 MB/s, one report ten times as fast.
        QStringList details;
        for (int report = 0; report <= 40; ++report) {
            // At report 38 there are 20.0 − 6.9 = 13.1 MB to go. The raw 2 MB/s of that one report
            // would give 6.55 and so read 7 seconds; smoothed, the line stays at 13.
            const double speed = report == 38 ? 2e6 : 1e6;
            const qint64 written = 3'100'000 + 100'000 * report;
            publish(InstallState::downloading({written, 20'000'000, speed, started}, QStringLiteral("2.4.1")));
            details.append(label().section(QLatin1Char('\n'), 1));
            // Moves on after the report, so report n is rendered at n × 100 ms after the start:
            // number 29 at 2.9 s and number 30 at exactly 3 s.
            clock = clock.addMSecs(100);
        }
        const QString language_ = QString::fromLatin1(language);
        if (language_ == QLatin1String("en")) {
            EXPECT_EQ(details.first(), QStringLiteral("3.1 MB of 20.0 MB"));
            EXPECT_EQ(details[29], QStringLiteral("6.0 MB of 20.0 MB"));  // 2.9 s: not yet steady
            // 13.9 MB remain at 1 MB/s, which is 13.9 seconds and rounds up to 14.
            EXPECT_EQ(details[30], QStringLiteral("6.1 MB of 20.0 MB — about 14 seconds left"));
            // The last report leaves 12.9 MB, which rounds up to 13.
            EXPECT_EQ(details.last(), QStringLiteral("7.1 MB of 20.0 MB — about 13 seconds left"));
        } else {
            EXPECT_EQ(details.first(), QStringLiteral("3.1 MB / 20.0 MB"));
            EXPECT_EQ(details.last(), QStringLiteral("7.1 MB / 20.0 MB — 大约还剩 13 秒"));
        }
        // The one report at twice the speed leaves the time left as it was.
        EXPECT_TRUE(details[38].contains(QLatin1String("13"))) << details[38].toStdString();
        // A new transfer (a resume) waits for its own speed again.
        publish(InstallState::resuming(sevenOfTwenty(started)));
        // The start time is now, so this transfer has run for no time at all. The speed measured
        // for the one before it must not be used to promise a time.
        publish(InstallState::downloading(sevenOfTwenty(clock), QStringLiteral("2.4.1")));
        // In both languages the dash appears only in front of the time left, so its absence shows
        // that none is given.
        EXPECT_FALSE(label().contains(QStringLiteral("—"))) << label().toStdString();
    }
}

TEST_F(ViewControllerTest, FailureKeepsTheLineAndItsAlertQuits) {
    load();
    publish(InstallState::verifying());
    publish(InstallState::failed(InstallerError::checksumMismatch()));
    // A failure has no status text to show, so the line goes on saying what was under way; the
    // alert carries the explanation.
    EXPECT_EQ(label(), InstallState::verifying().statusText());
    EXPECT_EQ(bar(), 0);

    const QList<QMessageBox*> alerts = openAlerts(&window);
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts.first()->text(), InstallerError::checksumMismatch().title());
    EXPECT_EQ(alerts.first()->informativeText(), InstallerError::checksumMismatch().message());
    EXPECT_EQ(alerts.first()->icon(), QMessageBox::Critical);
    EXPECT_EQ(alerts.first()->windowModality(), Qt::NonModal);
    ASSERT_EQ(alerts.first()->buttons().size(), 1);
    EXPECT_EQ(alerts.first()->buttons().first()->text(), localized("stub_btn_ok"));
    // Showing the failure does not quit by itself. The user must have answered the alert first.
    EXPECT_EQ(quits, 0);
    alerts.first()->buttons().first()->click();
    drainEvents();
    EXPECT_EQ(quits, 1);
}

TEST_F(ViewControllerTest, OutsideAWindowStatesRenderButNoAlertAppears) {
    auto model = std::make_unique<FakeFlowModel>();
    FakeFlowModel* bare = model.get();
    int bareQuits = 0;
    // No parent window, an empty icon future and no clock or system name: the view must manage
    // with all of these left out.
    ViewController alone(std::move(model), {{}, [&] { ++bareQuits; }, {}, {}});
    alone.resize(540, 90);
    alone.viewDidLoad();
    drainEvents();
    bare->publish(InstallState::downloading(progressOf(1, 4), QStringLiteral("1.0")));
    bare->publish(InstallState::waitingForNetwork(std::nullopt));
    bare->publish(InstallState::failed(InstallerError::noNetwork()));
    drainEvents();
    EXPECT_TRUE(alone.findChildren<QMessageBox*>().isEmpty());
    EXPECT_EQ(alone.networkErrorAlert(), nullptr);
    // The failure came last but leaves the line alone, so the text is that of the wait before it.
    EXPECT_EQ(alone.statusLabel()->text(), InstallState::waitingForNetwork(std::nullopt).statusText());
    EXPECT_EQ(alone.progressBarView()->currentFraction(), 0);
    // Without an alert there is nobody to answer, and the controller must not take that for a wish
    // to quit.
    EXPECT_EQ(bareQuits, 0);
    EXPECT_TRUE(alone.appIconView()->image().isNull());
}

TEST_F(ViewControllerTest, AlertRaisedBeforeTheWindowIsPlacedOpensCentredOnItOnceItIs) {
    // The flow fails in its first moments, before the window manager has put the window on screen.
    controller->viewDidLoad();
    window.move(300, 200);
    // Runs the start that viewDidLoad() queued, so the failure published next arrives as it would
    // from a running flow.
    drainEvents();
    publish(InstallState::failed(InstallerError::noNetwork()));
    EXPECT_TRUE(openAlerts(&window).isEmpty());

    window.show();
    ASSERT_TRUE(test::spinUntil([&] { return openAlerts(&window).size() == 1; }, std::chrono::seconds(5)));
    QMessageBox* alert = openAlerts(&window).first();
    // Both rectangles are taken without their frames. The two pixels allowed below cover the
    // rounding of odd sizes when a centre is halved.
    const QPoint offset = alert->geometry().center() - window.geometry().center();
    EXPECT_LE(std::abs(offset.x()), 2) << offset.x();
    EXPECT_LE(std::abs(offset.y()), 2) << offset.y();
    EXPECT_EQ(alert->text(), InstallerError::noNetwork().title());
    EXPECT_EQ(quits, 0);
}

TEST_F(ViewControllerTest, NetworkAlertEndedBeforeTheWindowIsPlacedNeverAppears) {
    controller->viewDidLoad();
    drainEvents();
    // With no window on screen the alert is put off rather than shown, and the resume must
    // withdraw it before show() could bring it up.
    publish(InstallState::waitingForNetwork(std::nullopt));
    publish(InstallState::resuming(std::nullopt));
    EXPECT_EQ(controller->networkErrorAlert(), nullptr);
    window.show();
    drainEvents();
    EXPECT_TRUE(openAlerts(&window).isEmpty());
    // Looks at hidden boxes too, so an alert that was made but never shown would also be found.
    EXPECT_TRUE(window.findChildren<QMessageBox*>().isEmpty());
    EXPECT_EQ(quits, 0);
}

TEST_F(ViewControllerTest, TextsFromOutsideAreShownAsPlainText) {
    load();
    const QString markup = QStringLiteral("<b>9.9</b> <img src=\"/tmp/x.png\">");
    publish(InstallState::downloading(progressOf(1, 2), markup));
    QLabel* status = controller->statusLabel();
    EXPECT_EQ(status->textFormat(), Qt::PlainText);
    // The markup must still be there character by character; escaping or stripping it would show
    // the reader something other than the version received.
    EXPECT_TRUE(status->text().contains(markup));

    publish(InstallState::failed(InstallerError::downloadFailed(std::make_shared<MarkupError>())));
    ASSERT_EQ(openAlerts(&window).size(), 1);
    QMessageBox* alert = openAlerts(&window).first();
    EXPECT_EQ(alert->textFormat(), Qt::PlainText);
    int labelsWithText = 0;
    // Goes through every label in the box, since the message and the informative text are separate
    // labels with formats of their own. Labels without text, such as the one for the icon, are
    // passed over.
    for (QLabel* label : alert->findChildren<QLabel*>()) {
        if (label->text().isEmpty()) continue;
        ++labelsWithText;
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    }
    EXPECT_EQ(labelsWithText, 2);  // the message and the informative text
    EXPECT_EQ(alert->informativeText(), MarkupError().localizedDescription());
}

TEST_F(ViewControllerTest, AVeryLongVersionIsBoundedAndElidedInItsLine) {
    load();
    const QString version(1'000'000, QLatin1Char('9'));
    publish(InstallState::downloading(progressOf(1, 4), version));
    QLabel* status = controller->statusLabel();
    const QString shown = status->text();
    // The limit applies to the text handed to the label, so that a million characters never reach
    // its layout.
    EXPECT_LE(shown.size(), maxDisplayCharacters);
    // The headline in the first line, the amount in the second.
    const QStringList lines = shown.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines.first().endsWith(QChar(0x2026)));
    const QFontMetrics metrics(status->font());
    // The text is already shortened to the label's width, so neither line can wrap and push the
    // amount out of the two lines available.
    for (const QString& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), status->width());
    EXPECT_EQ(status->height(), metrics.lineSpacing() + metrics.height());
    EXPECT_LE(controller->stackView()->geometry().bottom(), 89);
    // The next report of the same line leaves it as it is; a new line replaces it.
    publish(InstallState::downloading(progressOf(2, 4), version));
    // One and two bytes of four read as the same amount, so the second report makes the same line.
    // The shortened text must come out identical, without being shortened once more.
    EXPECT_EQ(status->text(), shown);
    publish(InstallState::verifying());
    EXPECT_EQ(status->text(), InstallState::verifying().statusText());
    EXPECT_EQ(status->height(), metrics.height());
}

TEST_F(ViewControllerTest, GrowthOfTheBarIsAnimatedInTheView) {
    load();
    publish(InstallState::downloading(progressOf(50, 100), QStringLiteral("2.4.1")));
    ProgressBarView* bar = controller->progressBarView();
    const QVariantAnimation* growth = bar->growthAnimation();
    ASSERT_NE(growth, nullptr);
    EXPECT_EQ(growth->duration(), 300);
    EXPECT_DOUBLE_EQ(growth->startValue().toDouble(), 0);
    // The animation runs in pixels, not in fractions: with the 432 px the bar has in this layout
    // it ends at 0.475 × 432 = 205.2.
    EXPECT_DOUBLE_EQ(growth->endValue().toDouble(), 0.475 * bar->width());
    // Holds only while less than the 300 ms duration has passed since the growth began, so nothing
    // slow may be put between the publish and this check.
    EXPECT_EQ(growth->state(), QAbstractAnimation::Running);
}

// An error alert's keys: focus is on the one button, and Return and Escape both end the alert (and
// so quit).
TEST_F(ViewControllerTest, ReturnAndEscapeDismissTheAlertWithFocusOnItsButton) {
    struct Case {
        const char* name;
        InstallState state;
        Qt::Key key;
    };
    const Case cases[] = {
        {"error alert, Return", InstallState::failed(InstallerError::serverUnreachable()), Qt::Key_Return},
        {"error alert, Escape", InstallState::failed(InstallerError::serverUnreachable()), Qt::Key_Escape},
    };
    load();
    for (const Case& c : cases) {
        quits = 0;
        publish(c.state);
        const QList<QMessageBox*> alerts = openAlerts(&window);
        ASSERT_EQ(alerts.size(), 1) << c.name;
        QMessageBox* alert = alerts.first();
        ASSERT_EQ(alert->buttons().size(), 1) << c.name;
        QAbstractButton* ok = alert->buttons().first();
        // The offscreen platform has no window manager to do this, and without an active window no
        // widget gets the focus.
        alert->activateWindow();  // what the window manager does with a new sheet
        ASSERT_TRUE(test::spinUntil([&] { return QApplication::focusWidget() == ok; }, std::chrono::seconds(5)))
            << c.name;
        QKeyEvent press(QEvent::KeyPress, c.key, Qt::NoModifier);
        // Sent to the button itself, as a key would arrive there; the box must still act on
        // Escape, which the button has no use for.
        QApplication::sendEvent(ok, &press);
        drainEvents();
        EXPECT_TRUE(openAlerts(&window).isEmpty()) << c.name;
        // Exactly one quit: closing the alert by key must not be counted once for the button and
        // once more for the box.
        EXPECT_EQ(quits, 1) << c.name;
        drainEvents();
    }
}

// The alert carries the product's title and is wide enough for its text in two or three lines, in
// both languages.
TEST_F(ViewControllerTest, AlertsAreTitledAndHoldTheirTextInTwoOrThreeLines) {
    struct Case {
        const char* language;
        InstallState state;
    };
    // Every language is paired with four states, one wait and three failures, so the line checks
    // cover both the two-button and the one-button alert.
    std::vector<Case> cases;
    for (const char* language : languages)
        for (const InstallState& state :
             {InstallState::waitingForNetwork(std::nullopt), InstallState::failed(InstallerError::serverUnreachable()),
              InstallState::failed(InstallerError::insufficientDiskSpace(1)),
              InstallState::failed(InstallerError::copyToApplicationsFailed(urlError(UrlErrorCode::unknown)))})
            cases.push_back({language, state});
    load();
    for (const Case& c : cases) {
        const std::string name = std::string(c.language) + " " + c.state.statusText().toStdString();
        // Installed before publishing, because the alert takes its texts when it is made.
        installTranslations(QLocale(QString::fromLatin1(c.language)));
        publish(c.state);
        const QList<QMessageBox*> alerts = openAlerts(&window);
        ASSERT_EQ(alerts.size(), 1) << name;
        QMessageBox* alert = alerts.first();
        EXPECT_EQ(alert->windowTitle(), localized("window_title")) << name;
        // The label is reachable only by the object name that QMessageBox gives it, which is Qt's
        // own and not part of its documented interface. The ASSERT below stops the test if that
        // name is not found.
        auto* informative = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
        ASSERT_NE(informative, nullptr) << name;
        // The lines of text at the width it has, without the label's own margins.
        const auto textLines = [](const QLabel* label) {
            const QMargins margins = label->contentsMargins();
            // Whole division is wanted: the height of the text over the line spacing gives the
            // number of lines, and a font's leading or a stray pixel does not add one.
            return (label->heightForWidth(label->width()) - margins.top() - margins.bottom()) /
                   QFontMetrics(label->font()).lineSpacing();
        };
        const int lines = textLines(informative);
        EXPECT_GE(lines, 1) << name;
        EXPECT_LE(lines, 3) << name << " at " << informative->width() << " px";
        // The width is checked as well as the lines, because short texts would pass the line limit
        // even in a narrow box.
        EXPECT_GE(informative->width(), 300) << name;
        auto* message = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        ASSERT_NE(message, nullptr) << name;
        EXPECT_EQ(textLines(message), 1) << name;
        // Which button this is does not matter, since each of them closes the alert. It has to go
        // so that the next round finds exactly one.
        alert->buttons().first()->click();
        drainEvents();
    }
}

TEST_F(ViewControllerTest, ReinstallPromptOnlyForATrueFlag) {
    load();
    // The flow reports a false flag as well, and that must not open anything.
    flow->setShowReinstallPrompt(false);
    drainEvents();
    EXPECT_TRUE(openAlerts(&window).isEmpty());

    flow->setShowReinstallPrompt(true);
    drainEvents();
    QList<QMessageBox*> prompts = openAlerts(&window);
    ASSERT_EQ(prompts.size(), 1);
    QMessageBox* prompt = prompts.first();
    EXPECT_EQ(prompt->text(), localized("stub_already_installed"));
    EXPECT_TRUE(prompt->informativeText().isEmpty());
    EXPECT_EQ(prompt->icon(), QMessageBox::NoIcon);
    ASSERT_EQ(prompt->buttons().size(), 2);
    QPushButton* reinstall = nullptr;
    QPushButton* cancel = nullptr;
    for (QAbstractButton* button : prompt->buttons()) {
        // Told apart by role, since the order of buttons differs between desktops and the texts
        // differ between languages.
        if (prompt->buttonRole(button) == QMessageBox::AcceptRole) reinstall = static_cast<QPushButton*>(button);
        if (prompt->buttonRole(button) == QMessageBox::RejectRole) cancel = static_cast<QPushButton*>(button);
    }
    ASSERT_TRUE(reinstall && cancel);
    EXPECT_EQ(reinstall->text(), localized("stub_btn_reinstall"));
    EXPECT_EQ(cancel->text(), localized("stub_btn_cancel"));

    reinstall->click();
    drainEvents();
    EXPECT_EQ(flow->reinstalls, 1);
    // The flag is down again once the choice is made, so raising it below is a real change and
    // asks a second time.
    EXPECT_FALSE(flow->showReinstallPrompt());
    EXPECT_EQ(quits, 0);

    flow->setShowReinstallPrompt(true);
    drainEvents();
    prompts = openAlerts(&window);
    ASSERT_EQ(prompts.size(), 1);
    for (QAbstractButton* button : prompts.first()->buttons())
        if (prompts.first()->buttonRole(button) == QMessageBox::RejectRole) button->click();
    drainEvents();
    // Cancel quits and leaves the reinstall count from the first prompt at 1.
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(flow->reinstalls, 1);
}

TEST_F(ViewControllerTest, ScreenReaderReadsTheStatusLineAndTheProgress) {
    load();
    publish(InstallState::downloading(progressOf(50, 100), QStringLiteral("2.4.1")));
    QAccessibleInterface* status = QAccessible::queryAccessibleInterface(controller->statusLabel());
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->role(), QAccessible::StatusBar);
    EXPECT_EQ(status->text(QAccessible::Name), label());
    EXPECT_TRUE(status->text(QAccessible::Name).contains(QStringLiteral("2.4.1")));

    // The bar is named by the status line, which is its label.
    QAccessibleInterface* progress = QAccessible::queryAccessibleInterface(controller->progressBarView());
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->role(), QAccessible::ProgressBar);
    EXPECT_EQ(progress->text(QAccessible::Name), label());
    // The relation leads from the bar to what labels it. This is what lets the bar's name follow
    // each new status without being set separately.
    const auto labels = progress->relations(QAccessible::Label);
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels.first().first->object(), controller->statusLabel());
    ASSERT_NE(progress->valueInterface(), nullptr);
    // Half of the download is 47.5 % of the bar, read rounded as 48.
    EXPECT_EQ(progress->valueInterface()->currentValue().toInt(), 48);
    EXPECT_EQ(progress->text(QAccessible::Value), QStringLiteral("48%"));

    // After a loss and after a failure the bar still draws 48 %, and reads so.
    publish(InstallState::waitingForNetwork(progressOf(50, 100)));
    EXPECT_EQ(progress->valueInterface()->currentValue().toInt(), 48);
    // The state's fraction is 0 now, as bar() shows in other tests; the value read aloud must
    // follow what is drawn instead.
    publish(InstallState::failed(InstallerError::serverUnreachable()));
    EXPECT_EQ(progress->valueInterface()->currentValue().toInt(), 48);

    // The icon is a named graphic.
    QAccessibleInterface* icon = QAccessible::queryAccessibleInterface(controller->appIconView());
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->role(), QAccessible::Graphic);
    EXPECT_EQ(icon->text(QAccessible::Name), QStringLiteral("kelpa"));

    // All three are reachable from the window's own accessible tree.
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(controller);
    ASSERT_NE(root, nullptr);
    // indexOfChild() gives −1 for anything that is not a direct child, so 0 or more proves the
    // link.
    EXPECT_GE(root->indexOfChild(status), 0);
    EXPECT_GE(root->indexOfChild(icon), 0);
    QAccessibleInterface* stack = QAccessible::queryAccessibleInterface(controller->stackView());
    EXPECT_GE(root->indexOfChild(stack), 0);
    // The bar hangs below the stack and not directly below the controller, so it takes two steps
    // to reach it.
    EXPECT_GE(stack->indexOfChild(progress), 0);
}

// Each new status is announced on the status region once; the amounts a download reaches are not.
TEST_F(ViewControllerTest, ScreenReaderHearsEachNewStatusOnce) {
    // The offscreen platform has no screen reader bridge, which drops accessibility events: the
    // announcements are counted where they are made.
    std::vector<QString> heard;
    load();
    // Connected after load(), so the first status shown there is not among those counted.
    QObject::connect(controller, &ViewController::statusAnnounced,
                     [&](const QString& status) { heard.push_back(status); });
    for (int report = 1; report <= 5; ++report)
        publish(InstallState::downloading({report * 1'000'000, 20'000'000, 1e6, clock}, QStringLiteral("2.4.1")));
    publish(InstallState::verifying());
    publish(InstallState::installing());
    // Published twice on purpose: a repeated state must not be announced again.
    publish(InstallState::installing());
    publish(InstallState::completed());
    QAccessibleInterface* status = QAccessible::queryAccessibleInterface(controller->statusLabel());
    EXPECT_EQ(status->role(), QAccessible::StatusBar);
    EXPECT_EQ(status->text(QAccessible::Name), InstallState::completed().statusText());
    // Nine states were published; the five download reports count once, as do the two for
    // installing, which with verifying and completion makes four.
    ASSERT_EQ(heard.size(), 4u);
    // Only the beginning is compared, because the announcement may carry the amounts of the first
    // report on a second line.
    EXPECT_TRUE(heard[0].startsWith(QStringLiteral("Downloading kelpa 2.4.1…")));
    EXPECT_EQ(heard[1], InstallState::verifying().statusText());
    EXPECT_EQ(heard[2], InstallState::installing().statusText());
    EXPECT_EQ(heard[3], InstallState::completed().statusText());
}

// An ampersand in a version is shown and read as itself, not taken for a shortcut mark.
TEST_F(ViewControllerTest, AnAmpersandInTheVersionIsShownAndReadAsItself) {
    load();
    publish(InstallState::downloading(progressOf(1, 4), QStringLiteral("R&D 2")));
    // QLabel treats an ampersand as a shortcut mark only when it has a buddy. Linking the label to
    // the bar that way would therefore swallow the character in "R&D".
    EXPECT_EQ(controller->statusLabel()->buddy(), nullptr);
    EXPECT_TRUE(label().startsWith(QStringLiteral("Downloading kelpa R&D 2…")));
    QAccessibleInterface* status = QAccessible::queryAccessibleInterface(controller->statusLabel());
    EXPECT_TRUE(status->text(QAccessible::Name).contains(QStringLiteral("R&D 2")))
        << status->text(QAccessible::Name).toStdString();
    // The bar takes its name from the label, so the ampersand has to survive that second path too.
    QAccessibleInterface* progress = QAccessible::queryAccessibleInterface(controller->progressBarView());
    EXPECT_TRUE(progress->text(QAccessible::Name).contains(QStringLiteral("R&D 2")));
}

TEST_F(ViewControllerTest, ScreenReaderReadsTheAlertAsShown) {
    load();
    publish(InstallState::failed(InstallerError::insufficientDiskSpace(1)));
    ASSERT_EQ(openAlerts(&window).size(), 1);
    QMessageBox* alert = openAlerts(&window).first();
    QAccessibleInterface* box = QAccessible::queryAccessibleInterface(alert);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->role(), QAccessible::AlertMessage);
    EXPECT_EQ(box->text(QAccessible::Name), InstallerError::insufficientDiskSpace(1).title());
    // The informative text is exposed as the description, so a reader hears the reason along with
    // the title.
    EXPECT_EQ(box->text(QAccessible::Description), InstallerError::insufficientDiskSpace(1).message());

    // Its texts and its one button, each as it reads on screen.
    QStringList texts;
    QAccessibleInterface* button = nullptr;
    // Searches the whole tree below the box level by level, because the texts and the button may
    // sit inside containers and not directly under it.
    QList<QAccessibleInterface*> pending{box};
    while (!pending.isEmpty()) {
        QAccessibleInterface* node = pending.takeFirst();
        for (int i = 0; i < node->childCount(); ++i) {
            QAccessibleInterface* child = node->child(i);
            // An index can yield no interface, for instance for a child that has none, and such a
            // child must not be queued.
            if (!child) continue;
            if (child->role() == QAccessible::StaticText && !child->text(QAccessible::Name).isEmpty())
                texts.append(child->text(QAccessible::Name));
            if (child->role() == QAccessible::PushButton) button = child;
            pending.append(child);
        }
    }
    EXPECT_TRUE(texts.contains(InstallerError::insufficientDiskSpace(1).title()));
    EXPECT_TRUE(texts.contains(InstallerError::insufficientDiskSpace(1).message()));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(QAccessible::Name), localized("stub_btn_ok"));
    EXPECT_TRUE(button->state().defaultButton);
}

TEST_F(ViewControllerTest, IconIsTheBundleImageAt54PointsWithRadius16) {
    load();
    AppIconView* icon = controller->appIconView();
    EXPECT_EQ(icon->size(), QSize(54, 54));
    EXPECT_EQ(AppIconView::cornerRadius, 16);
    const QImage image = test::renderImage(*icon);
    EXPECT_TRUE(test::sameColour(image.pixelColor(27, 27), QColor(Qt::darkGreen)));
    // The pixel lies about 20.5 px from the centre of the corner's circle, beyond the radius of
    // 16, so hardly any of the green may show there.
    EXPECT_LT(image.pixelColor(1, 1).alpha(), 64);  // clipped to the rounded corner
}

// The icon may still be being read when the window is built: building it never waits for the image,
// which is drawn once it is there.
TEST(AppIconViewReading, TheViewIsBuiltWhileTheIconIsReadAndDrawsItOnceThere) {
    QPromise<QImage> reading;
    // A started promise without a result gives a future that is valid but unfinished, the state
    // the view must be built in.
    reading.start();
    std::mutex mutex;
    std::condition_variable changed;
    bool built = false;
    bool readyWhenBuilt = false;
    // Gives the image once the view is built, or after ten seconds should building wait for it.
    std::thread reader([&] {
        {
            std::unique_lock lock(mutex);
            // The condition is tested under the lock, so a notification sent before this wait
            // began is not missed. The time limit turns a constructor that blocks into a failed
            // check instead of a test that hangs.
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return built; });
        }
        QImage image(108, 108, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::darkGreen);
        reading.addResult(image);
        reading.finish();
    });
    ViewController controller(std::make_unique<FakeFlowModel>(), {reading.future(), [] {}, {}, {}});
    controller.resize(540, 90);
    controller.viewDidLoad();
    {
        std::lock_guard lock(mutex);
        built = true;
        // Read while the lock is held: the reader needs the same lock to leave its wait, so the
        // future can be finished here only if the ten seconds ran out first.
        readyWhenBuilt = reading.future().isFinished();
    }
    changed.notify_all();
    // After the join the image is certainly there, and the thread no longer uses the locals it
    // holds by reference.
    reader.join();

    EXPECT_FALSE(readyWhenBuilt);
    // The test runs no event loop between the image's arrival and this drawing, so the view must
    // pick up the finished future when it paints.
    const QImage drawn = test::renderImage(*controller.appIconView());
    EXPECT_TRUE(test::sameColour(drawn.pixelColor(27, 27), QColor(Qt::darkGreen)));
}

}  // namespace
}  // namespace kelpa
