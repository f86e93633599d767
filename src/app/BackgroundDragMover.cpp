/*
 * Watches the window's mouse events as an event filter and turns a left-button drag into a move.
 * The window system gets the first chance at each press; only when it declines does a stored grab
 * offset let later moves and the release count as part of a drag.
 */
#include "BackgroundDragMover.h"

#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace kelpa {

BackgroundDragMover::BackgroundDragMover(QWidget* window) : QObject(window), m_window(window) {
    window->installEventFilter(this);
}

bool BackgroundDragMover::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_window) return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* press = static_cast<QMouseEvent*>(event);
        if (press->button() != Qt::LeftButton) return false;
        QWindow* handle = m_window->windowHandle();
        if (handle && handle->startSystemMove()) return true;
        // With the pointer at (510, 320) and the frame at (400, 300) the offset is (110, 20), so a
        // move to (530, 330) puts the frame at (420, 310).
        m_grabOffset = press->globalPosition().toPoint() - m_window->frameGeometry().topLeft();
        return true;
    }
    case QEvent::MouseMove:
        if (!m_grabOffset) return false;
        m_window->move(static_cast<QMouseEvent*>(event)->globalPosition().toPoint() - *m_grabOffset);
        return true;
    case QEvent::MouseButtonRelease:
        if (!m_grabOffset) return false;
        m_grabOffset.reset();
        return true;
    default: return false;
    }
}

}  // namespace kelpa
