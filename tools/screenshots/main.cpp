// kelpa-ui-screenshot: shows the installer's real window (delegate, main view, progress bar and
// alerts) in one state of the flow, in one language, on the X display, and saves what the screen
// shows of the window and its alert, frames drawn by the window manager included, as PNG:
//
//   kelpa-ui-screenshot --state STATE --language LANGUAGE --bundle BUNDLE --output FILE
//   kelpa-ui-screenshot --languages        (prints the languages, one a line)
//
// STATE: first, downloading, again (a second download), nosize (no size known), network (waiting for
// it), offline (no network at launch), server, archive-server, unverified, damaged, system, disk.
//
// Only the flow is scripted: it publishes the states that lead there, as the view model would.
// tools/ui-screenshots.sh runs it under Xvfb with a window manager for the pictures in docs/.
#include "app/AccessibleViews.h"
#include "app/AppDelegate.h"
#include "app/InstallFlowModel.h"
#include "app/ViewController.h"
#include "flow/ReleaseSignatureError.h"
#include "resources/Languages.h"
#include "support/Translations.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFuture>
#include <QImage>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdio>
#include <vector>

namespace {

using kelpa::InstallerError;
using kelpa::InstallState;

// Publishes its states one after the other from the event loop once started.
class ScriptedFlow final : public kelpa::InstallFlowModel {
public:
    explicit ScriptedFlow(std::vector<InstallState> states) : m_states(std::move(states)) {}
    InstallState state() const override { return m_state; }
    bool showReinstallPrompt() const override { return false; }
    void setShowReinstallPrompt(bool) override {}
    QCoro::Task<> start() override {
        for (const InstallState& state : m_states) {
            m_state = state;
            Q_EMIT stateChanged(m_state);
        }
        co_return;
    }
    QCoro::Task<> downloadAndInstall() override { co_return; }
    QCoro::Task<> close() override { co_return; }

private:
    std::vector<InstallState> m_states;
    InstallState m_state = InstallState::idle();
};

// The states that lead to each picture, as the view model publishes them.
std::vector<InstallState> statesFor(const QString& name) {
    // A download under way for ten seconds at about 1 MB/s, two fifths done.
    const QDateTime started = QDateTime::currentDateTimeUtc().addSecs(-10);
    const kelpa::DownloadProgress twoFifths{41'943'040, 104'857'600, 1'048'576.0, started};
    const kelpa::DownloadProgress noTotal{7'340'032, 0, 1'048'576.0, started};
    const QString version = QStringLiteral("2.4.1");
    const std::vector<InstallState> checks = {InstallState::initializing(), InstallState::checkingSystem(),
                                              InstallState::checkingNetwork(), InstallState::checkingDisk()};
    std::vector<InstallState> states = checks;
    const auto failedWith = [&](const InstallerError& error) {
        states.push_back(InstallState::fetchingRelease());
        states.push_back(InstallState::failed(error));
    };
    if (name == QLatin1String("first")) {
        states.push_back(InstallState::fetchingRelease());
    } else if (name == QLatin1String("server")) {
        failedWith(InstallerError::serverUnreachable());
    } else if (name == QLatin1String("archive-server")) {
        failedWith(InstallerError::downloadFailed(kelpa::urlError(kelpa::UrlErrorCode::badServerResponse)));
    } else if (name == QLatin1String("unverified")) {
        failedWith(InstallerError::downloadFailed(
            std::make_shared<kelpa::ReleaseSignatureError>(kelpa::ReleaseSignatureError::Check::unverified)));
    } else if (name == QLatin1String("damaged")) {
        failedWith(InstallerError::checksumMismatch());
    } else if (name == QLatin1String("offline")) {
        states.pop_back();
        states.push_back(InstallState::failed(InstallerError::noNetwork()));
    } else if (name == QLatin1String("downloading")) {
        states.push_back(InstallState::fetchingRelease());
        states.push_back(InstallState::downloading(twoFifths, version));
    } else if (name == QLatin1String("again")) {
        states.push_back(InstallState::verifying());
        states.push_back(InstallState::fetchingRelease(2));
        states.push_back(InstallState::downloading({4'194'304, 104'857'600, 1'048'576.0, started}, version, 2));
    } else if (name == QLatin1String("nosize")) {
        states.push_back(InstallState::fetchingRelease());
        states.push_back(InstallState::downloading(noTotal, version));
    } else if (name == QLatin1String("network")) {
        states.push_back(InstallState::fetchingRelease());
        states.push_back(InstallState::downloading(twoFifths, version));
        states.push_back(InstallState::waitingForNetwork(twoFifths));
    } else if (name == QLatin1String("system")) {
        states = {InstallState::initializing(), InstallState::checkingSystem(),
                  InstallState::failed(InstallerError::unsupportedMacOSVersion())};
    } else if (name == QLatin1String("disk")) {
        states.push_back(InstallState::failed(
            InstallerError::insufficientDiskSpace(312'000'000, 524'288'000, QStringLiteral("/Applications"))));
    } else {
        return {};
    }
    return states;
}

// The window and its alert as the screen shows them, with a margin.
bool saveScreen(const QWidget& window, const QString& path) {
    QRect area = window.frameGeometry();
    for (const QMessageBox* alert : window.findChildren<QMessageBox*>())
        if (alert->isVisible()) area = area.united(alert->frameGeometry());
    area.adjust(-16, -16, 16, 16);
    QScreen* screen = window.screen();
    area = area.intersected(screen->geometry());
    const QPixmap shot = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    return !shot.isNull() && shot.save(path, "PNG", 0);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QCommandLineParser parser;
    parser.addOptions(
        {{QStringLiteral("state"), QStringLiteral("the state to show"), QStringLiteral("name")},
         {QStringLiteral("language"), QStringLiteral("one of --languages"), QStringLiteral("language")},
         {QStringLiteral("languages"), QStringLiteral("print the languages the text tables come in")},
         {QStringLiteral("bundle"), QStringLiteral("the installer's bundle folder"), QStringLiteral("folder")},
         {QStringLiteral("output"), QStringLiteral("the PNG file to write"), QStringLiteral("file")}});
    parser.process(application);
    if (parser.isSet(QStringLiteral("languages"))) {
        for (const char* language : kelpa::languages) std::printf("%s\n", language);
        return 0;
    }
    const QString stateName = parser.value(QStringLiteral("state"));
    const std::vector<InstallState> states = statesFor(stateName);
    const QString output = parser.value(QStringLiteral("output"));
    if (states.empty() || output.isEmpty()) {
        std::fprintf(stderr, "kelpa-ui-screenshot: give --state (see the source) and --output FILE\n");
        return 2;
    }
    const QString resources = parser.value(QStringLiteral("bundle")) + QStringLiteral("/Contents/Resources");
    if (!kelpa::installTranslations(QLocale(parser.value(QStringLiteral("language"))), resources)) {
        std::fprintf(stderr, "kelpa-ui-screenshot: no text table for that language in %s\n", qPrintable(resources));
        return 2;
    }

    QWidget window(nullptr, Qt::Window);
    window.setObjectName(QLatin1String(kelpa::installerWindowName));
    auto* controller = new kelpa::ViewController(
        std::make_unique<ScriptedFlow>(states),
        {QtFuture::makeReadyFuture(QImage(QDir(resources).filePath(QStringLiteral("appicon.png")))),
         [] {},
         {},
         QStringLiteral("Linux 5.4")});
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(controller);
    kelpa::AppDelegate delegate([] {});
    controller->viewDidLoad();
    delegate.applicationDidFinishLaunching({&window});
    window.show();

    // Waits until what the state shows is on screen (the alert where there is one), lets the window
    // manager draw its frames, then saves the picture.
    const bool wantsAlert = stateName != QLatin1String("first") && stateName != QLatin1String("downloading") &&
                            stateName != QLatin1String("again") && stateName != QLatin1String("nosize");
    int result = 1;
    QTimer poll;
    int settledTicks = 0;
    QObject::connect(&poll, &QTimer::timeout, &application, [&] {
        const bool exposed = window.windowHandle() && window.windowHandle()->isExposed();
        bool alertShown = false;
        for (const QMessageBox* alert : window.findChildren<QMessageBox*>())
            alertShown =
                alertShown || (alert->isVisible() && alert->windowHandle() && alert->windowHandle()->isExposed());
        if (!exposed || (wantsAlert && !alertShown)) return;
        if (++settledTicks < 10) return;  // 0.5 s for the frames and the bar's growth
        result = saveScreen(window, output) ? 0 : 1;
        QCoreApplication::quit();
    });
    poll.start(50);
    QTimer::singleShot(20'000, &application, [] { QCoreApplication::exit(3); });
    const int loop = QApplication::exec();
    if (loop != 0) std::fprintf(stderr, "kelpa-ui-screenshot: the state did not appear on screen\n");
    return loop != 0 ? loop : result;
}
