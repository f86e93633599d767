#include "InstallerApplication.h"

#include "AccessibleViews.h"
#include "FailureClass.h"
#include "ViewController.h"
#include "ViewModelFlowModel.h"
#include "platform/MachineFacts.h"
#include "support/Translations.h"

#include <QDir>
#include <QGuiApplication>
#include <QImageReader>
#include <QLocale>
#include <QVBoxLayout>
#include <QtConcurrent>

namespace kelpa {
namespace {

QString resourcesOf(const QString& bundlePath) {
    return bundlePath + QLatin1String("/Contents/Resources");
}

// The bundle's icon is a PNG: read as one, without asking each image plugin whether it knows the
// file, which would load them all before the window first shows.
QImage readBundleIcon(const QString& bundlePath) {
    QImageReader reader(QDir(resourcesOf(bundlePath)).filePath(QStringLiteral("appicon.png")), "png");
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}

}  // namespace

// The icon is decoded on the pool while launch() builds the window; it is awaited at the first paint.
InstallerApplication::InstallerApplication(Parts parts)
    : m_parts(std::move(parts)),
      m_delegate(m_parts.cleanUp),
      m_quitter(m_parts.endLoop),
      m_icon(QtConcurrent::run(&readBundleIcon, m_parts.bundlePath)) {
    QObject::connect(&m_delegate, &AppDelegate::terminationRequested, &m_quitter, &ApplicationQuitter::requestQuit);
}

// The watcher goes first, so no request reaches a half-destroyed application.
InstallerApplication::~InstallerApplication() {
    m_terminationRequests.reset();
}

void InstallerApplication::launch() {
    if (m_window) return;
    const QString resources = resourcesOf(m_parts.bundlePath);
    // The bundle's own tables; the copy built into the program where the bundle has none.
    if (!installTranslations(QLocale::system(), resources)) installTranslations(QLocale::system());

    // The quitter ends the loop once the flow is closed, not the last window going.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    m_terminationRequests = watchTerminationRequests([this] { m_quitter.requestQuit(); });

    m_window = std::make_unique<QWidget>(nullptr, Qt::Window);
    m_window->setObjectName(QLatin1String(installerWindowName));  // read as a window, not a container
    auto model = std::make_unique<ViewModelFlowModel>(composeInstallerViewModel(m_parts.services));
    m_quitter.setFlow(model.get());
    const SystemVersion minimum = m_parts.services.minimumSystemVersion;
    QString requiredSystem = systemName() + QLatin1Char(' ') + QString::number(minimum.major) + QLatin1Char('.') +
                             QString::number(minimum.minor);
    if (minimum.patch != 0) requiredSystem += QLatin1Char('.') + QString::number(minimum.patch);
    ViewController::Environment environment{m_icon, [this] { m_quitter.requestQuit(); }, {}, requiredSystem};
    m_viewController = new ViewController(std::move(model), std::move(environment));
    auto* layout = new QVBoxLayout(m_window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_viewController);

    m_viewController->viewDidLoad();
    m_delegate.applicationDidFinishLaunching({m_window.get()});
    m_window->show();
}

int InstallerApplication::exitStatus() const {
    return m_viewController ? exitStatusFor(m_viewController->viewModel().state()) : exitstatus::quitBeforeTheEnd;
}

void InstallerApplication::bringWindowForward() {
    if (!m_window) return;
    m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

}  // namespace kelpa
