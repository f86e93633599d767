#pragma once

#include "InstallFlowModel.h"
#include "StatusLine.h"

#include <QFont>
#include <QFuture>
#include <QImage>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;

namespace kelpa {

class AppIconView;
class ProgressBarView;

// The content of the installer window: product icon, one status line and the progress bar. Once
// its view has loaded it starts the flow and from then on only reflects it: every state becomes a
// status line and a bar position; a lost network becomes an alert that offers to keep waiting or
// to quit, and a failure an alert whose button quits. Main thread only.
class ViewController final : public QWidget {
    Q_OBJECT
public:
    struct Environment {
        // The image "appicon" of the bundle as it is read on the pool, awaited when the icon is first
        // drawn; none, or a null image, leaves the icon empty.
        QFuture<QImage> appIcon;
        // Ends the application.
        std::function<void()> quit;
        // The wall clock, for the time a download has left; empty for the system's.
        std::function<QDateTime()> now;
        // The oldest system the product runs on, as the alert names it ("Linux 5.4"); empty: unnamed.
        QString requiredSystem;
    };

    // Keeps the flow; builds no view and runs nothing yet.
    ViewController(std::unique_ptr<InstallFlowModel> viewModel, Environment environment, QWidget* parent = nullptr);
    ~ViewController() override;

    // Builds the views, subscribes to the flow and queues its start on the event loop. Once.
    void viewDidLoad();

    // The status line's font, given the application's font for labels (QApplication::font("QLabel"),
    // which only the main thread may read). Any thread, once the application object exists.
    static QFont statusFont(const QFont& labelFont);

    InstallFlowModel& viewModel() const { return *m_viewModel; }
    AppIconView* appIconView() const { return m_appIconView; }
    QLabel* statusLabel() const { return m_statusLabel; }
    ProgressBarView* progressBarView() const { return m_progressBarView; }
    QWidget* stackView() const { return m_stackView; }
    QMessageBox* networkErrorAlert() const { return m_networkErrorAlert; }

    void render(const InstallState& state);

Q_SIGNALS:
    // A new status was announced to assistive technology (with the event the platform's screen
    // reader bridge passes on); once per new headline, not per amount.
    void statusAnnounced(const QString& status);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void setUpViews();
    void bindViewModel();
    void layOutViews();
    // An alert can only be attached to a window this view has been placed in.
    bool isInWindow() const { return window() != this; }
    // The status line shows the line fitted to its two lines; layOutViews() fits it.
    void setStatusLine(const StatusLine& line);
    QMessageBox* makeAlert(const QString& message, const QString& informative);
    void openWhenPlaced(QMessageBox* alert);
    void presentNetworkErrorAlert();
    void presentErrorAlert(const InstallerError& error);
    void presentReinstallPrompt();

    AppIconView* m_appIconView = nullptr;
    QLabel* m_statusLabel = nullptr;
    ProgressBarView* m_progressBarView = nullptr;
    QWidget* m_stackView = nullptr;
    StatusLine m_statusSource;  // the status line as composed, before fitting
    StatusLineComposer m_statusComposer;
    int m_barPass = 1;  // the download pass the bar shows
    std::unique_ptr<InstallFlowModel> m_viewModel;
    QList<QMetaObject::Connection> m_cancellables;
    QPointer<QMessageBox> m_networkErrorAlert;
    Environment m_environment;
};

}  // namespace kelpa
