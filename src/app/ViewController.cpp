#include "ViewController.h"

#include "AccessibleViews.h"
#include "AppIconView.h"
#include "DisplayText.h"
#include "FailureClass.h"
#include "ProgressBarView.h"
#include "WindowPlacement.h"
#include "support/Detached.h"
#include "support/Text.h"

#include <QAccessible>
#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace kelpa {
namespace {

// Geometry of the column layout, in the window's points (Qt's device-independent pixels).
constexpr int iconLeading = 16;
constexpr int iconSize = 54;
constexpr int columnLeading = 18;   // from the icon's trailing edge
constexpr int columnTrailing = 20;  // from the root view's trailing edge
constexpr int labelTopFromIconTop = 8;
constexpr int barTopFromLabelBottom = 10;
constexpr int barHeight = 6;
constexpr int stackSpacing = 10;
constexpr int statusMaxLines = 2;
constexpr int statusFontSize = 13;

// An alert's informative text gets a column that holds it in two or three lines, within bounds
// that keep the box well shaped on the window's screen.
constexpr int alertTextMinWidth = 300;
constexpr int alertTextMaxWidth = 440;

// The narrowest width, within the bounds, at which the label holds its text in two lines, else in
// three; the widest when neither fits.
int alertTextWidth(const QLabel& label) {
    const int lineSpacing = QFontMetrics(label.font()).lineSpacing();
    const QMargins margins = label.contentsMargins();
    const auto fitsIn = [&](int width, int lines) {
        return label.heightForWidth(width) - margins.top() - margins.bottom() < (lines + 1) * lineSpacing;
    };
    for (int lines : {2, 3}) {
        if (!fitsIn(alertTextMaxWidth, lines)) continue;
        int narrow = alertTextMinWidth, wide = alertTextMaxWidth;
        while (narrow < wide) {
            const int middle = (narrow + wide) / 2;
            if (fitsIn(middle, lines))
                wide = middle;
            else
                narrow = middle + 1;
        }
        return narrow;
    }
    return alertTextMaxWidth;
}

// Centres the alert on the window; the box only knows its size once it is shown.
void centreOn(QWidget* alert, const QWidget* window) {
    const QRect frame = alert->frameGeometry();
    alert->move(window->frameGeometry().center() - QPoint(frame.width() / 2, frame.height() / 2));
}

// Reruns the reinstallation if the controller is still there.
QCoro::Task<> reinstall(QPointer<ViewController> controller) {
    if (!controller) co_return;
    controller->viewModel().setShowReinstallPrompt(false);
    co_await controller->viewModel().downloadAndInstall();
}

}  // namespace

// 13 points in the window's own unit, so the line keeps its size against the 540 × 90 window
// whatever the screen's dots per inch.
QFont ViewController::statusFont(const QFont& labelFont) {
    const QString preferred = QStringLiteral("PingFang SC");
    QFont font = QFontDatabase::families().contains(preferred) ? QFont(preferred) : labelFont;
    font.setPixelSize(statusFontSize);
    return font;
}

ViewController::ViewController(std::unique_ptr<InstallFlowModel> viewModel, Environment environment, QWidget* parent)
    : QWidget(parent), m_viewModel(std::move(viewModel)), m_environment(std::move(environment)) {
    if (!m_environment.quit) m_environment.quit = [] { QCoreApplication::quit(); };
    if (!m_environment.now) m_environment.now = [] { return QDateTime::currentDateTimeUtc(); };
}

ViewController::~ViewController() {
    for (const QMetaObject::Connection& connection : m_cancellables) disconnect(connection);
}

void ViewController::viewDidLoad() {
    if (m_statusLabel) return;
    setUpViews();
    bindViewModel();
    // The flow runs as a task on the main thread, started from the event loop once launching is over.
    QMetaObject::invokeMethod(
        this,
        [model = QPointer<InstallFlowModel>(m_viewModel.get())] {
            if (model) startDetached(model->start());
        },
        Qt::QueuedConnection);
}

void ViewController::setUpViews() {
    m_appIconView = new AppIconView(m_environment.appIcon);
    m_appIconView->setAccessibleName(QStringLiteral("kelpa"));
    m_statusLabel = new QLabel(QString());
    // A status region for assistive technology, which speaks each new status announced on it.
    m_statusLabel->setObjectName(QLatin1String(statusLineName));
    installAccessibleViewFactory();
    // The line shows texts from outside (a manifest's version): never as markup.
    m_statusLabel->setTextFormat(Qt::PlainText);
    m_statusLabel->setWordWrap(true);
    m_statusLabel->setTextInteractionFlags(Qt::NoTextInteraction);
    m_statusLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_statusLabel->setFont(statusFont(QApplication::font("QLabel")));
    m_progressBarView = new ProgressBarView;
    m_progressBarView->setFixedHeight(barHeight);
    // The status line is the bar's label for assistive technology.
    m_progressBarView->setLabel(m_statusLabel);

    m_stackView = new QWidget;
    auto* stack = new QVBoxLayout(m_stackView);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(stackSpacing);
    stack->addWidget(m_progressBarView);

    // Added in this order: icon, stack, label.
    for (QWidget* view : {static_cast<QWidget*>(m_appIconView), m_stackView, static_cast<QWidget*>(m_statusLabel)}) {
        view->setParent(this);
        view->show();
    }
    layOutViews();
}

void ViewController::layOutViews() {
    if (!m_statusLabel) return;
    const int iconTop = (height() - iconSize) / 2;
    m_appIconView->setGeometry(iconLeading, iconTop, iconSize, iconSize);

    const int columnX = iconLeading + iconSize + columnLeading;
    const int columnWidth = std::max(0, width() - columnTrailing - columnX);
    // The label is as tall as its wrapped text, at least one line and at most two.
    const int labelTop = iconTop + labelTopFromIconTop;
    // The fitted text holds one line per line break: the headline in both lines, or in the first and
    // the detail in the second.
    const QFont& font = m_statusLabel->font();
    const QString shown = m_statusSource.detail.isEmpty()
                              ? fittedDisplayText(m_statusSource.headline, font, columnWidth, statusMaxLines)
                              : fittedDisplayText(m_statusSource.headline, font, columnWidth, 1) + QLatin1Char('\n') +
                                    fittedDisplayText(m_statusSource.detail, font, columnWidth, 1);
    m_statusLabel->setText(shown);
    const QFontMetrics metrics(m_statusLabel->font());
    const int lines = static_cast<int>(shown.count(QLatin1Char('\n'))) + 1;
    const int labelHeight = metrics.height() + (lines - 1) * metrics.lineSpacing();
    m_statusLabel->setGeometry(columnX, labelTop, columnWidth, labelHeight);

    m_stackView->setGeometry(columnX, labelTop + labelHeight + barTopFromLabelBottom, columnWidth, barHeight);
}

void ViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layOutViews();
}

void ViewController::setStatusLine(const StatusLine& line) {
    // Progress reports repeat the same line many times a second: only a new line is fitted again.
    if (line.headline == m_statusSource.headline && line.detail == m_statusSource.detail) return;
    const bool newStatus = line.headline != m_statusSource.headline;
    m_statusSource = line;
    layOutViews();
    // Announced once per new status ("Installing…"), not for every amount the download reaches.
    if (newStatus) {
        QAccessibleEvent announcement(m_statusLabel, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&announcement);
        Q_EMIT statusAnnounced(m_statusLabel->text());
    }
}

void ViewController::bindViewModel() {
    InstallFlowModel* model = m_viewModel.get();
    // Both subscriptions hand every value to the main queue; with this controller as their context
    // they end with it. The current values come first, as they were when subscribing.
    m_cancellables.append(connect(
        model, &InstallFlowModel::stateChanged, this, [this](const InstallState& state) { render(state); },
        Qt::QueuedConnection));
    QMetaObject::invokeMethod(
        this, [this, state = model->state()] { render(state); }, Qt::QueuedConnection);

    const auto onReinstallFlag = [this](bool show) {
        if (show) presentReinstallPrompt();
    };
    m_cancellables.append(
        connect(model, &InstallFlowModel::showReinstallPromptChanged, this, onReinstallFlag, Qt::QueuedConnection));
    QMetaObject::invokeMethod(
        this, [onReinstallFlag, show = model->showReinstallPrompt()] { onReinstallFlag(show); }, Qt::QueuedConnection);
}

void ViewController::render(const InstallState& state) {
    if (!m_statusLabel) return;
    using Kind = InstallState::Kind;
    // A new download after a damaged one starts the bar again from its start.
    const bool hasPass = state.kind() == Kind::fetchingRelease || state.kind() == Kind::downloading;
    if (hasPass && state.pass() > m_barPass) {
        m_barPass = state.pass();
        m_progressBarView->restart();
    }
    // Without a total the bar cannot say how far the download has got: it shows that it is busy.
    m_progressBarView->setBusy(state.kind() == Kind::downloading && state.progress()->totalBytes <= 0);
    m_progressBarView->setProgress(state.progressValue(), true);

    // The failure alert explains a failure; the line keeps what it showed before it. While the
    // network is away the line says so, with what the download holds.
    if (state.kind() != Kind::failed) setStatusLine(m_statusComposer.lineFor(state, m_environment.now()));

    switch (state.kind()) {
    case Kind::waitingForNetwork: presentNetworkErrorAlert(); break;
    case Kind::resuming:
        if (m_networkErrorAlert && isInWindow()) {
            // Ended by the flow, not by its button: the application goes on.
            QMessageBox* alert = m_networkErrorAlert;
            m_networkErrorAlert = nullptr;
            if (alert->isVisible())
                alert->done(QDialog::Rejected);
            else
                delete alert;  // still waiting for the window to be placed: it is never shown
        }
        break;
    case Kind::failed: presentErrorAlert(*state.error()); break;
    default: break;
    }
}

QMessageBox* ViewController::makeAlert(const QString& message, const QString& informative) {
    auto* alert = new QMessageBox(window());
    alert->setAttribute(Qt::WA_DeleteOnClose);
    // Not modal: the window takes no input anyway, and a modal alert would keep the window's close
    // and the quit keys from it.
    alert->setWindowModality(Qt::NonModal);
    // The product's title, not the program's file name that the window system would show.
    alert->setWindowTitle(localized("window_title"));
    // Error texts may carry what a server or the system said: plain text, bounded.
    alert->setTextFormat(Qt::PlainText);
    const QString shownMessage = boundedDisplayText(message);
    const QString shownInformative = boundedDisplayText(informative);
    alert->setText(shownMessage);
    alert->setInformativeText(shownInformative);
    if (auto* informativeLabel = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        informativeLabel->setTextFormat(Qt::PlainText);
        // Left to itself the box takes the width of its title and wraps the text into a narrow column.
        informativeLabel->setMinimumWidth(alertTextWidth(*informativeLabel));
    }
    // Read as a person sees it: the message as its name, the explanation as its description.
    alert->setAccessibleName(shownMessage);
    alert->setAccessibleDescription(shownInformative);
    return alert;
}

void ViewController::openWhenPlaced(QMessageBox* alert) {
    // Opened before the window manager has placed the window, a sheet lands away from it: it waits
    // until the window is on screen, then opens centred on it.
    callWhenPlaced(window(), alert, [alert, window = window()] {
        alert->show();
        centreOn(alert, window);
    });
}

void ViewController::presentNetworkErrorAlert() {
    if (m_networkErrorAlert || !isInWindow()) return;
    QMessageBox* alert = makeAlert(localized("stub_error_network_title"), localized("stub_network_wait"));
    alert->setIcon(QMessageBox::Warning);
    // The download goes on by itself once the network is back: dismissing the alert (Return, Escape,
    // closing it) keeps waiting, and only its Quit button ends the installer.
    QPushButton* keepWaiting = alert->addButton(localized("stub_btn_keep_waiting"), QMessageBox::AcceptRole);
    QPushButton* quit = alert->addButton(localized("stub_btn_quit"), QMessageBox::DestructiveRole);
    alert->setDefaultButton(keepWaiting);
    alert->setEscapeButton(keepWaiting);
    m_networkErrorAlert = alert;
    connect(alert, &QDialog::finished, this, [this, alert, quit] {
        if (m_networkErrorAlert == alert) m_networkErrorAlert = nullptr;
        if (alert->clickedButton() == quit) m_environment.quit();
    });
    openWhenPlaced(alert);
}

void ViewController::presentErrorAlert(const InstallerError& error) {
    if (!isInWindow()) return;
    const AlertText text = alertTextFor(error, m_environment.requiredSystem);
    QMessageBox* alert = makeAlert(text.title, text.message);
    alert->setIcon(QMessageBox::Critical);
    // Its one button ends the installer; with no network at launch nothing is under way, so it says so.
    const bool nothingUnderWay = failureClassOf(error) == FailureClass::noNetwork;
    alert->addButton(localized(nothingUnderWay ? "stub_btn_quit" : "stub_btn_ok"), QMessageBox::AcceptRole);
    connect(alert, &QDialog::finished, this, [this] { m_environment.quit(); });
    openWhenPlaced(alert);
}

void ViewController::presentReinstallPrompt() {
    if (!isInWindow()) return;
    QMessageBox* alert = makeAlert(localized("stub_already_installed"), QString());
    alert->setIcon(QMessageBox::NoIcon);
    QPushButton* reinstallButton = alert->addButton(localized("stub_btn_reinstall"), QMessageBox::AcceptRole);
    alert->addButton(localized("stub_btn_cancel"), QMessageBox::RejectRole);
    connect(alert, &QDialog::finished, this, [this, alert, reinstallButton] {
        if (alert->clickedButton() != reinstallButton) {
            m_environment.quit();
            return;
        }
        QMetaObject::invokeMethod(
            this, [controller = QPointer<ViewController>(this)] { startDetached(reinstall(controller)); },
            Qt::QueuedConnection);
    });
    openWhenPlaced(alert);
}

}  // namespace kelpa
