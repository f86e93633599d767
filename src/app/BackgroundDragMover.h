#pragma once

#include <QObject>
#include <QPoint>
#include <optional>

class QWidget;

namespace kelpa {

// Moves a window when the user drags anywhere on its background: mouse presses that no child view
// takes reach the window, which hands the move to the window system, or follows the pointer itself
// where the window system cannot. A child of the window it moves.
class BackgroundDragMover final : public QObject {
    Q_OBJECT
public:
    explicit BackgroundDragMover(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_window;
    // Pointer position relative to the window's origin while following it by hand.
    std::optional<QPoint> m_grabOffset;
};

}  // namespace kelpa
