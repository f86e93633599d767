#pragma once

#include <QColor>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

namespace kelpa {

// The thin bar under the status line: a pale rounded track with a blue rounded fill growing from the
// left edge. Growth is animated over 0.3 s from the width on screen, so frequent progress reports
// become one steady movement; a shrink or a growth of at most one point is never animated.
//
// Like a layer with a property animation, the fill has a model width (set at once) and a displayed
// width. A growth animation stays attached after it ends and holds the displayed width at its end
// value until the next growth replaces it, so model changes without animation (a decrease, a tiny
// growth, a resize) do not change what is shown while one is attached. Main thread only.
class ProgressBarView final : public QWidget {
    Q_OBJECT
public:
    static constexpr double cornerRadius = 3;
    static constexpr int growthDurationMs = 300;
    static QColor trackColor();
    static QColor fillColor();

    explicit ProgressBarView(QWidget* parent = nullptr);
    ~ProgressBarView() override;

    // Clamps the fraction to 0…1 (a NaN becomes 1), stores it and sets the fill to that share of
    // the width; with animated, a growth of more than one point over the displayed width animates.
    void setProgress(double fraction, bool animated);

    double currentFraction() const { return m_currentFraction; }
    // The fill's model width: always the stored share of the current width (set at once and by layout).
    double modelFillWidth() const { return width() * m_currentFraction; }
    // What is on screen: the attached growth's current value, else the model width.
    double displayedFillWidth() const;
    // The share the fill shows once any growth has run, in whole per cent: the attached growth's end
    // width, else the model width. What assistive technology reads as the bar's value.
    int shownPercent() const;
    // The growth animation attached to the fill, or null.
    const QVariantAnimation* growthAnimation() const { return m_growth; }

    QSize sizeHint() const override { return {0, 0}; }  // no intrinsic size

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void attachGrowth(double from, double to);

    double m_currentFraction = 0;
    int m_announcedPercent = 0;
    QPointer<QVariantAnimation> m_growth;
};

}  // namespace kelpa
