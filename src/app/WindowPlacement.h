#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

class QWidget;
class QWindow;

namespace kelpa {

// Whether the top-level window is on screen where the window system put it: shown and exposed. A
// window manager maps (and so exposes) a window only once it has placed it.
bool isWindowPlaced(const QWidget* window);

// Runs action once the window is placed: at once when it already is, else from the event loop after
// the window's first exposure. Nothing runs when context or the window is gone before then.
void callWhenPlaced(QWidget* window, QObject* context, std::function<void()> action);

// Waits for one window's exposure on behalf of callWhenPlaced(); a child of its context.
class WindowPlacementWatcher final : public QObject {
    Q_OBJECT
public:
    WindowPlacementWatcher(QWidget* window, QObject* context, std::function<void()> action);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watchHandle();
    void runIfPlaced();

    QPointer<QWidget> m_window;
    QPointer<QWindow> m_handle;
    std::function<void()> m_action;
    bool m_queued = false;
};

}  // namespace kelpa
