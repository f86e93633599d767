/*
 * Paints the pixmap stretched over the whole widget, whatever its proportions, through a clip path
 * that rounds the corners.
 */
#include "AppIconView.h"

#include "AccessibleViews.h"

#include <QPainter>
#include <QPainterPath>

namespace kelpa {

AppIconView::AppIconView(QPixmap image, QWidget* parent) : QWidget(parent), m_image(std::move(image)) {
    installAccessibleViewFactory();
}

void AppIconView::paintEvent(QPaintEvent*) {
    // A null pixmap leaves the view unpainted, so whatever lies behind it shows.
    if (m_image.isNull()) return;
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    painter.setClipPath(clip);
    painter.drawPixmap(rect(), m_image);
}

}  // namespace kelpa
