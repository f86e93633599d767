#include "AppDelegate.h"

#include "BackgroundDragMover.h"
#include "LaunchCleanUp.h"
#include "support/Settings.h"
#include "support/Text.h"

#include <QCloseEvent>
#include <QKeySequence>
#include <QShortcut>
#include <QWidget>

namespace kelpa {

AppDelegate::AppDelegate(std::function<void()> cleanUp, QObject* parent)
    : QObject(parent), m_cleanUp(std::move(cleanUp)) {
    if (!m_cleanUp) m_cleanUp = [] { cleanUpLeftoversOfEarlierRuns(false); };
}

void AppDelegate::applicationDidFinishLaunching(const QList<QWidget*>& windows) {
    m_cleanUp();
    if (windows.isEmpty() || !windows.first()) return;
    configureWindow(windows.first());
}

void AppDelegate::configureWindow(QWidget* window) {
    window->installEventFilter(this);

    // Not resizable, and without close, minimise and zoom buttons; every other trait stays.
    Qt::WindowFlags flags = window->windowFlags() | Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    flags &= ~(Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
               Qt::WindowFullscreenButtonHint);
    window->setWindowFlags(flags);

    // A top-level widget's size is its content size, so one fixed size covers content size, window
    // size and their bounds.
    const QSize content(static_cast<int>(settings::windowContentWidth),
                        static_cast<int>(settings::windowContentHeight));
    window->resize(content);
    window->setMinimumSize(content);
    window->setMaximumSize(content);

    new BackgroundDragMover(window);
    window->setWindowTitle(localized("window_title"));
    window->setAttribute(Qt::WA_DeleteOnClose, false);

    // Without title-bar buttons the keyboard still closes the window and quits the application, from
    // whichever of the application's windows has the focus (an alert included).
    auto* close = new QShortcut(QKeySequence::Close, window);
    close->setContext(Qt::ApplicationShortcut);
    connect(close, &QShortcut::activated, window, &QWidget::close);
    auto* quit = new QShortcut(window);
    quit->setContext(Qt::ApplicationShortcut);
    // Where the platform names no quit keys (the offscreen platform, some desktops) Ctrl+Q quits.
    const QList<QKeySequence> quitKeys = QKeySequence::keyBindings(QKeySequence::Quit);
    quit->setKeys(quitKeys.isEmpty() ? QList<QKeySequence>{QKeySequence(Qt::CTRL | Qt::Key_Q)} : quitKeys);
    connect(quit, &QShortcut::activated, this, [this] {
        if (applicationShouldTerminate()) Q_EMIT terminationRequested();
    });
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && watched->isWidgetType()) {
        auto* close = static_cast<QCloseEvent*>(event);
        if (windowShouldClose(static_cast<QWidget*>(watched))) {
            close->accept();
            // Closing the one window ends the application.
            if (applicationShouldTerminate()) Q_EMIT terminationRequested();
        } else {
            close->ignore();
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace kelpa
