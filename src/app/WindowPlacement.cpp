#include "WindowPlacement.h"

#include <QEvent>
#include <QWidget>
#include <QWindow>

namespace kelpa {

bool isWindowPlaced(const QWidget* window) {
    const QWindow* handle = window->windowHandle();
    return window->isVisible() && handle && handle->isExposed();
}

void callWhenPlaced(QWidget* window, QObject* context, std::function<void()> action) {
    if (isWindowPlaced(window)) {
        action();
        return;
    }
    new WindowPlacementWatcher(window, context, std::move(action));
}

WindowPlacementWatcher::WindowPlacementWatcher(QWidget* window, QObject* context, std::function<void()> action)
    : QObject(context), m_window(window), m_action(std::move(action)) {
    // The native window may not exist yet: it is made when the widget is first shown.
    window->installEventFilter(this);
    watchHandle();
}

void WindowPlacementWatcher::watchHandle() {
    if (m_handle || !m_window || !m_window->windowHandle()) return;
    m_handle = m_window->windowHandle();
    m_handle->installEventFilter(this);
}

bool WindowPlacementWatcher::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_window && (event->type() == QEvent::Show || event->type() == QEvent::WinIdChange)) watchHandle();
    if (watched == m_handle && event->type() == QEvent::Expose) runIfPlaced();
    return false;
}

void WindowPlacementWatcher::runIfPlaced() {
    if (m_queued) return;
    m_queued = true;
    // After the exposure has been handled, so the window's geometry is the one on screen.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_queued = false;
            if (!m_window || !isWindowPlaced(m_window)) return;
            std::function<void()> action = std::move(m_action);
            deleteLater();
            if (action) action();
        },
        Qt::QueuedConnection);
}

}  // namespace kelpa
