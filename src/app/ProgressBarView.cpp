/*
 * Turns progress fractions into a painted bar whose fill can lag behind the stored fraction. Each
 * update compares the new target width with the width on screen, attaches a growth if the step is
 * large enough, repaints, and tells assistive technology when the whole per cent has changed.
 * Painting and the reported value both consult the attached growth first and fall back to the
 * stored fraction.
 */
#include "ProgressBarView.h"

#include "AccessibleViews.h"

#include <QAccessible>
#include <QEasingCurve>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace kelpa {
namespace {

// Ease-in-ease-out: the cubic Bézier through (0, 0), (0.42, 0), (0.58, 1), (1, 1).
QEasingCurve easeInEaseOut() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
    return curve;
}

void fillRounded(QPainter& painter, const QRectF& rect, const QColor& colour) {
    // An empty rectangle is skipped, so at zero progress only the track shows.
    if (rect.width() <= 0 || rect.height() <= 0) return;
    QPainterPath path;
    path.addRoundedRect(rect, ProgressBarView::cornerRadius, ProgressBarView::cornerRadius);
    painter.fillPath(path, colour);
}

}  // namespace

QColor ProgressBarView::trackColor() {
    return QColor::fromRgbF(0.898f, 0.898f, 0.918f, 1.0f);
}
QColor ProgressBarView::fillColor() {
    return QColor::fromRgbF(0.039f, 0.518f, 1.0f, 1.0f);
}

ProgressBarView::ProgressBarView(QWidget* parent) : QWidget(parent) {
    installAccessibleViewFactory();
}

ProgressBarView::~ProgressBarView() = default;

double ProgressBarView::displayedFillWidth() const {
    return m_growth ? m_growth->currentValue().toDouble() : modelFillWidth();
}

void ProgressBarView::setProgress(double fraction, bool animated) {
    // Read before the fraction changes: without an attached growth the model width is what shows.
    const double displayed = displayedFillWidth();
    // NaN needs its own case because std::clamp would return it unchanged.
    m_currentFraction = std::isnan(fraction) ? 1.0 : std::clamp(fraction, 0.0, 1.0);
    const double target = width() * m_currentFraction;
    // In a bar 200 wide showing 50, a fraction of 0.5 gives target 100 and animates; 0.253 gives
    // 50.6, not above 51, and does not.
    if (animated && target > displayed + 1) attachGrowth(displayed, target);
    update();
    const int shown = shownPercent();
    if (shown != m_announcedPercent && QAccessible::isActive()) {
        QAccessibleValueChangeEvent change(this, shown);
        QAccessible::updateAccessibility(&change);
    }
    m_announcedPercent = shown;
}

int ProgressBarView::shownPercent() const {
    // If a growth ended at 100 in a bar 200 wide, a later fraction of 0.3 still reports 50. The
    // clamp matters once the bar gets narrower than that end width.
    const double shownFraction =
        m_growth && width() > 0 ? m_growth->endValue().toDouble() / width() : m_currentFraction;
    return static_cast<int>(std::lround(std::clamp(shownFraction, 0.0, 1.0) * 100));
}

void ProgressBarView::attachGrowth(double from, double to) {
    // The new growth replaces the attached one; at most one is ever attached.
    if (m_growth) {
        // The caller has already read the displayed width into from, so removing the old growth
        // midway causes no jump.
        m_growth->stop();
        delete m_growth;
    }
    auto* growth = new QVariantAnimation(this);
    growth->setStartValue(from);
    growth->setEndValue(to);
    growth->setDuration(growthDurationMs);
    growth->setEasingCurve(easeInEaseOut());
    // Each animation step only schedules a repaint; paintEvent then reads the current value
    // itself.
    connect(growth, &QVariantAnimation::valueChanged, this, [this] { update(); });
    m_growth = growth;
    // Not deleted when it stops: its end value keeps holding the displayed width.
    growth->start(QAbstractAnimation::KeepWhenStopped);
}

void ProgressBarView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    fillRounded(painter, bounds, trackColor());
    fillRounded(painter, QRectF(0, 0, displayedFillWidth(), bounds.height()), fillColor());
}

}  // namespace kelpa
