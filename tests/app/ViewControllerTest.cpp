// The main view offscreen, driven by a fake flow: the frames at 540 × 90, what each state shows, the
// network alert, the error alert, the reinstall prompt and what a screen reader reads.
#include "testing/CoroTest.h"
#include "FakeFlowModel.h"
#include "WidgetTestSupport.h"

#include "app/AppIconView.h"
#include "app/ProgressBarView.h"
#include "app/ViewController.h"
#include "support/Text.h"
#include "support/Translations.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QFontDatabase>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace kelpa {
namespace {

using test::drainEvents;
using test::FakeFlowModel;

DownloadProgress progressOf(qint64 written, qint64 total) {
    return DownloadProgress{written, total, 1000.0, QDateTime::currentDateTimeUtc()};
}

// The alerts on the window that are still open.
QList<QMessageBox*> openAlerts(QWidget* window) {
    QList<QMessageBox*> open;
    for (QMessageBox* box : window->findChildren<QMessageBox*>())
        if (box->isVisible()) open.append(box);
    return open;
}

class ViewControllerTest : public ::testing::Test {
protected:
    ViewControllerTest() {
        installTranslations(QLocale(QLocale::English));
        auto model = std::make_unique<FakeFlowModel>();
        flow = model.get();
        QPixmap icon(108, 108);
        icon.fill(Qt::darkGreen);
        controller = new ViewController(std::move(model), {icon, [this] { ++quits; }});
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(controller);
        window.resize(540, 90);
    }
    ~ViewControllerTest() override {
        // Alerts end with the window; nothing may quit afterwards.
        for (QMessageBox* box : window.findChildren<QMessageBox*>()) box->disconnect();
        removeTranslations();
    }

    void load() {
        controller->viewDidLoad();
        window.show();
        drainEvents();
    }
    void publish(InstallState state) {
        flow->publish(std::move(state));
        drainEvents();
    }
    QString label() const { return controller->statusLabel()->text(); }
    double bar() const { return controller->progressBarView()->currentFraction(); }

    QWidget window;
    ViewController* controller = nullptr;
    FakeFlowModel* flow = nullptr;
    int quits = 0;
};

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
    EXPECT_EQ(stack, QRect(88, status->geometry().bottom() + 1 + 10, 432, 6));
    EXPECT_EQ(controller->progressBarView()->geometry(), QRect(0, 0, 432, 6));
    EXPECT_LE(stack.bottom(), 89);

    // Children in the order icon, stack, label.
    const QObjectList children = controller->children();
    EXPECT_EQ(children.indexOf(controller->appIconView()), children.indexOf(controller->stackView()) - 1);
    EXPECT_LT(children.indexOf(controller->stackView()), children.indexOf(status));
}

TEST_F(ViewControllerTest, LongStatusWrapsToAtMostTwoLines) {
    load();
    const QFontMetrics metrics(controller->statusLabel()->font());
    const int twoLines = metrics.lineSpacing() + metrics.height();
    publish(InstallState::downloading(progressOf(1, 2), QString(12, QLatin1Char('9')) + QString(30, QLatin1Char(' ')) +
                                                            QStringLiteral("more words ").repeated(40)));
    const QRect status = controller->statusLabel()->geometry();
    EXPECT_EQ(status.height(), twoLines);
    EXPECT_EQ(controller->stackView()->geometry().top(), status.bottom() + 1 + 10);
    EXPECT_LE(controller->stackView()->geometry().bottom(), 89);
}

TEST_F(ViewControllerTest, EachStateBecomesItsTextAndBarPosition) {
    load();
    struct Case {
        InstallState state;
        double fraction;
    };
    const Case cases[] = {
        {InstallState::checkingSystem(), 0},
        {InstallState::fetchingRelease(), 0},
        {InstallState::downloading(progressOf(50, 100), QStringLiteral("2.4.1")), 0.4},
        {InstallState::resuming(progressOf(75, 100)), 0.6},
        {InstallState::verifying(), 0.85},
        {InstallState::installing(), 0.92},
        {InstallState::completed(), 1.0},
    };
    for (const Case& c : cases) {
        publish(c.state);
        EXPECT_EQ(label(), c.state.statusText());
        EXPECT_DOUBLE_EQ(bar(), c.fraction);
    }
    EXPECT_TRUE(openAlerts(&window).isEmpty());
    EXPECT_EQ(quits, 0);
}

TEST_F(ViewControllerTest, StatesAreRenderedFromTheMainQueueInOrder) {
    load();
    flow->publish(InstallState::verifying());
    flow->publish(InstallState::installing());
    EXPECT_EQ(label(), InstallState::idle().statusText());  // nothing rendered inside the publisher's call
    drainEvents();
    EXPECT_EQ(label(), InstallState::installing().statusText());
}

TEST_F(ViewControllerTest, RepeatedNetworkLossShowsOneAlertAndKeepsTheProgressLine) {
    load();
    publish(InstallState::downloading(progressOf(50, 100), QStringLiteral("2.4.1")));
    const QString downloadingLine = label();
    for (int i = 0; i < 3; ++i) publish(InstallState::waitingForNetwork(progressOf(50, 100)));

    const QList<QMessageBox*> alerts = openAlerts(&window);
    ASSERT_EQ(alerts.size(), 1);
    QMessageBox* alert = alerts.first();
    EXPECT_EQ(controller->networkErrorAlert(), alert);
    EXPECT_EQ(alert->text(), localized("stub_error_network_title"));
    EXPECT_EQ(alert->informativeText(), localized("stub_no_network"));
    EXPECT_EQ(alert->icon(), QMessageBox::Critical);
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert->parentWidget(), &window);
    ASSERT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(alert->buttons().first()->text(), QStringLiteral("OK"));

    EXPECT_EQ(label(), downloadingLine);
    EXPECT_EQ(bar(), 0);
    EXPECT_EQ(quits, 0);
}

TEST_F(ViewControllerTest, ResumingEndsTheNetworkAlertWithoutQuitting) {
    load();
    publish(InstallState::waitingForNetwork(std::nullopt));
    ASSERT_EQ(openAlerts(&window).size(), 1);
    publish(InstallState::resuming(std::nullopt));
    EXPECT_TRUE(openAlerts(&window).isEmpty());
    EXPECT_EQ(controller->networkErrorAlert(), nullptr);
    EXPECT_EQ(label(), InstallState::resuming(std::nullopt).statusText());
    // A later loss shows a fresh alert.
    publish(InstallState::waitingForNetwork(std::nullopt));
    EXPECT_EQ(openAlerts(&window).size(), 1);
    EXPECT_EQ(quits, 0);
}

TEST_F(ViewControllerTest, OkOnTheNetworkAlertQuits) {
    load();
    publish(InstallState::waitingForNetwork(std::nullopt));
    ASSERT_EQ(openAlerts(&window).size(), 1);
    openAlerts(&window).first()->buttons().first()->click();
    drainEvents();
    EXPECT_EQ(quits, 1);
}

TEST_F(ViewControllerTest, FailureKeepsTheLineAndItsAlertQuits) {
    load();
    publish(InstallState::verifying());
    publish(InstallState::failed(InstallerError::checksumMismatch()));
    EXPECT_EQ(label(), InstallState::verifying().statusText());
    EXPECT_EQ(bar(), 0);

    const QList<QMessageBox*> alerts = openAlerts(&window);
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts.first()->text(), InstallerError::checksumMismatch().title());
    EXPECT_EQ(alerts.first()->informativeText(), InstallerError::checksumMismatch().message());
    EXPECT_EQ(alerts.first()->icon(), QMessageBox::Critical);
    EXPECT_EQ(alerts.first()->windowModality(), Qt::WindowModal);
    ASSERT_EQ(alerts.first()->buttons().size(), 1);
    EXPECT_EQ(alerts.first()->buttons().first()->text(), QStringLiteral("OK"));
    EXPECT_EQ(quits, 0);
    alerts.first()->buttons().first()->click();
    drainEvents();
    EXPECT_EQ(quits, 1);
}

TEST_F(ViewControllerTest, OutsideAWindowStatesRenderButNoAlertAppears) {
    auto model = std::make_unique<FakeFlowModel>();
    FakeFlowModel* bare = model.get();
    int bareQuits = 0;
    ViewController alone(std::move(model), {QPixmap(), [&] { ++bareQuits; }});
    alone.resize(540, 90);
    alone.viewDidLoad();
    drainEvents();
    bare->publish(InstallState::downloading(progressOf(1, 4), QStringLiteral("1.0")));
    bare->publish(InstallState::waitingForNetwork(std::nullopt));
    bare->publish(InstallState::failed(InstallerError::noNetwork()));
    drainEvents();
    EXPECT_TRUE(alone.findChildren<QMessageBox*>().isEmpty());
    EXPECT_EQ(alone.networkErrorAlert(), nullptr);
    EXPECT_EQ(alone.statusLabel()->text(),
              InstallState::downloading(progressOf(1, 4), QStringLiteral("1.0")).statusText());
    EXPECT_EQ(alone.progressBarView()->currentFraction(), 0);
    EXPECT_EQ(bareQuits, 0);
    EXPECT_TRUE(alone.appIconView()->image().isNull());
}

TEST_F(ViewControllerTest, ReinstallPromptOnlyForATrueFlag) {
    load();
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
        if (prompt->buttonRole(button) == QMessageBox::AcceptRole) reinstall = static_cast<QPushButton*>(button);
        if (prompt->buttonRole(button) == QMessageBox::RejectRole) cancel = static_cast<QPushButton*>(button);
    }
    ASSERT_TRUE(reinstall && cancel);
    EXPECT_EQ(reinstall->text(), localized("stub_btn_reinstall"));
    EXPECT_EQ(cancel->text(), localized("stub_btn_cancel"));

    reinstall->click();
    drainEvents();
    EXPECT_EQ(flow->reinstalls, 1);
    EXPECT_FALSE(flow->showReinstallPrompt());
    EXPECT_EQ(quits, 0);

    flow->setShowReinstallPrompt(true);
    drainEvents();
    prompts = openAlerts(&window);
    ASSERT_EQ(prompts.size(), 1);
    for (QAbstractButton* button : prompts.first()->buttons())
        if (prompts.first()->buttonRole(button) == QMessageBox::RejectRole) button->click();
    drainEvents();
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(flow->reinstalls, 1);
}

TEST_F(ViewControllerTest, ScreenReaderReadsTheStatusLineAndTheProgress) {
    load();
    publish(InstallState::downloading(progressOf(50, 100), QStringLiteral("2.4.1")));
    QAccessibleInterface* status = QAccessible::queryAccessibleInterface(controller->statusLabel());
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->role(), QAccessible::StaticText);
    EXPECT_EQ(status->text(QAccessible::Name), label());
    EXPECT_TRUE(status->text(QAccessible::Name).contains(QStringLiteral("2.4.1")));

    QAccessibleInterface* progress = QAccessible::queryAccessibleInterface(controller->progressBarView());
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->role(), QAccessible::ProgressBar);
    ASSERT_NE(progress->valueInterface(), nullptr);
    EXPECT_EQ(progress->valueInterface()->currentValue().toInt(), 40);
    // Both are reachable from the window's own accessible tree.
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(controller);
    ASSERT_NE(root, nullptr);
    EXPECT_GE(root->indexOfChild(progress) + root->indexOfChild(status), 0);
}

TEST_F(ViewControllerTest, IconIsTheBundleImageAt54PointsWithRadius16) {
    load();
    AppIconView* icon = controller->appIconView();
    EXPECT_EQ(icon->size(), QSize(54, 54));
    EXPECT_EQ(AppIconView::cornerRadius, 16);
    const QImage image = test::renderImage(*icon);
    EXPECT_TRUE(test::sameColour(image.pixelColor(27, 27), QColor(Qt::darkGreen)));
    EXPECT_LT(image.pixelColor(1, 1).alpha(), 64);  // clipped to the rounded corner
}

}  // namespace
}  // namespace kelpa
