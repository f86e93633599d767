#pragma once

#include <QFuture>
#include <QImage>
#include <QPixmap>
#include <QWidget>

namespace kelpa {

// The product icon, drawn scaled to the view and clipped to a rounded rectangle; empty without an
// image. The image may still be being read when the view is made: it is awaited when first drawn or
// asked for, so the window is built meanwhile.
class AppIconView final : public QWidget {
    Q_OBJECT
public:
    static constexpr double cornerRadius = 16;

    // An image that is not valid, or null once read, leaves the view empty.
    explicit AppIconView(QFuture<QImage> image, QWidget* parent = nullptr);
    const QPixmap& image() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    mutable QFuture<QImage> m_reading;  // until the image is first asked for
    mutable QPixmap m_image;
};

}  // namespace kelpa
