#pragma once

#include "testing/DrainEvents.h"
#include "testing/QtPrinting.h"

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QWidget>

#include <cmath>

namespace kelpa::test {

// What the widget itself paints (no background of its window), at one pixel per point.
inline QImage renderImage(QWidget& widget) {
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

inline bool sameColour(QColor a, QColor b, int tolerance = 2) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

}  // namespace kelpa::test
