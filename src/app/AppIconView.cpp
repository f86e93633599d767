/*
 * Draws the icon from an image that may still be loading, turning it into a pixmap on first use
 * and keeping that.
 */
#include "AppIconView.h"

#include "AccessibleViews.h"

#include <QPainter>
#include <QPainterPath>

namespace kelpa {

AppIconView::AppIconView(QFuture<QImage> image, QWidget* parent) : QWidget(parent), m_reading(std::move(image)) {
    installAccessibleViewFactory();
}

const QPixmap& AppIconView::image() const {
    // A valid future means the image has not been taken yet. result() blocks until the read ends;
    // clearing the future makes later calls return the stored pixmap.
    if (m_reading.isValid()) {
        m_image = QPixmap::fromImage(m_reading.result());
        m_reading = {};
    }
    return m_image;
}

void AppIconView::paintEvent(QPaintEvent*) {
    if (image().isNull()) return;
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    painter.setClipPath(clip);
    painter.drawPixmap(rect(), m_image);
}

}  // namespace kelpa
