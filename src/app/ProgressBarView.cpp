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

double relativeLuminance(const QColor& colour) {
    const auto channel = [](float value) {
        const double c = value;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = colour.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
}

QColor mixed(const QColor& from, const QColor& to, double share) {
    const QColor a = from.toRgb(), b = to.toRgb();
    const auto mix = [share](float x, float y) { return static_cast<float>(x + (y - x) * share); };
    return QColor::fromRgbF(mix(a.redF(), b.redF()), mix(a.greenF(), b.greenF()), mix(a.blueF(), b.blueF()), 1.0f);
}

// The colour moved toward `towards` in small steps until it has the contrast with `against`.
QColor withContrast(const QColor& colour, const QColor& towards, const QColor& against) {
    for (int step = 0; step <= 20; ++step) {
        const QColor candidate = mixed(colour, towards, step / 20.0);
        if (contrastRatio(candidate, against) >= ProgressBarView::minimumContrast) return candidate;
    }
    return towards;
}

// Away from `against`: black on a light colour, white on a dark one.
QColor awayFrom(const QColor& against) {
    return relativeLuminance(against) > 0.18 ? QColor(Qt::black) : QColor(Qt::white);
}

QPainterPath rounded(const QRectF& rect, double radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

}  // namespace

double contrastRatio(const QColor& a, const QColor& b) {
    const double la = relativeLuminance(a), lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

ProgressBarView::ProgressBarView(QWidget* parent) : QWidget(parent) {
    installAccessibleViewFactory();
}

ProgressBarView::~ProgressBarView() = default;

QColor ProgressBarView::trackColor() const {
    return palette().color(QPalette::Window);
}

QColor ProgressBarView::outlineColor() const {
    const QColor window = palette().color(QPalette::Window);
    return withContrast(mixed(window, palette().color(QPalette::WindowText), 0.3), awayFrom(window), window);
}

QColor ProgressBarView::fillColor() const {
    const QColor track = trackColor();
    return withContrast(palette().color(QPalette::Highlight), awayFrom(track), track);
}

double ProgressBarView::displayedFillWidth() const {
    return m_growth ? m_growth->currentValue().toDouble() : modelFillWidth();
}

void ProgressBarView::setProgress(double fraction, bool animated) {
    // Read before the fraction changes: without an attached growth the model width is what shows.
    const double displayed = displayedFillWidth();
    m_currentFraction = std::isnan(fraction) ? 1.0 : std::clamp(fraction, 0.0, 1.0);
    const double target = width() * m_currentFraction;
    if (animated && target > displayed + 1) attachGrowth(displayed, target);
    update();
    announceValue();
}

void ProgressBarView::restart() {
    if (m_growth) {
        m_growth->stop();
        delete m_growth;
    }
    m_currentFraction = 0;
    update();
    announceValue();
}

void ProgressBarView::setBusy(bool busy) {
    if (busy == isBusy()) return;
    if (!busy) {
        m_sweep->stop();
        delete m_sweep;
    } else {
        auto* sweep = new QVariantAnimation(this);
        sweep->setStartValue(0.0);
        sweep->setEndValue(1.0);
        sweep->setDuration(sweepDurationMs);
        sweep->setLoopCount(-1);
        connect(sweep, &QVariantAnimation::valueChanged, this, [this] { update(); });
        m_sweep = sweep;
        sweep->start();
    }
    update();
    // The bar's range changes between 0-100 and none (busy).
    if (QAccessible::isActive()) {
        QAccessibleEvent change(this, QAccessible::StateChanged);
        QAccessible::updateAccessibility(&change);
    }
}

void ProgressBarView::announceValue() {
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
    if (bounds.isEmpty()) return;
    // The outline, one point wide, around the track's inside.
    painter.fillPath(rounded(bounds, cornerRadius), outlineColor());
    const QRectF inside = bounds.adjusted(1, 1, -1, -1);
    const QPainterPath track = rounded(inside, cornerRadius - 1);
    painter.fillPath(track, trackColor());

    QRectF fill;
    if (isBusy()) {
        // A segment of a third of the track, coming in at the left and going out at the right.
        const double segment = bounds.width() / 3;
        const double left = -segment + m_sweep->currentValue().toDouble() * (bounds.width() + segment);
        fill = QRectF(left, 0, segment, bounds.height());
    } else {
        fill = QRectF(0, 0, displayedFillWidth(), bounds.height());
    }
    if (fill.width() <= 0) return;
    // Clipped to the track's inside, so even a fill narrower than its rounded ends keeps the track's
    // shape at the left edge instead of becoming a dot.
    QPainterPath shape = fill.width() >= 2 * cornerRadius ? rounded(fill, cornerRadius) : QPainterPath();
    if (shape.isEmpty()) shape.addRect(fill);
    painter.fillPath(shape.intersected(track), fillColor());
}

}  // namespace kelpa
