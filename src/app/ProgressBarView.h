#pragma once

#include <QColor>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

namespace kelpa {

// The thin bar under the status line: a rounded track with an outline, and a rounded fill growing
// from the left edge. Growth is animated over 0.3 s from the width on screen, so frequent progress
// reports become one steady movement; a shrink or a growth of at most one point is never animated.
// While busy (no total known) a segment sweeps along the track instead.
//
// Like a layer with a property animation, the fill has a model width (set at once) and a displayed
// width. A growth animation stays attached after it ends and holds the displayed width at its end
// value until the next growth replaces it, so model changes without animation (a decrease, a tiny
// growth, a resize) do not change what is shown while one is attached; restart() empties the bar.
// Main thread only.
class ProgressBarView final : public QWidget {
    Q_OBJECT
public:
    static constexpr double cornerRadius = 3;
    static constexpr int growthDurationMs = 300;
    static constexpr int sweepDurationMs = 1500;
    // The least contrast of the track's outline with the window, and of the fill with the track.
    static constexpr double minimumContrast = 3.0;

    explicit ProgressBarView(QWidget* parent = nullptr);
    ~ProgressBarView() override;

    // Taken from the palette: the track's inside is the window's colour, its outline the window's text
    // colour mixed in until it stands out from the window, the fill the highlight colour, darkened or
    // lightened until it stands out from the track.
    QColor trackColor() const;
    QColor outlineColor() const;
    QColor fillColor() const;

    // Clamps the fraction to 0…1 (a NaN becomes 1), stores it and sets the fill to that share of
    // the width; with animated, a growth of more than one point over the displayed width animates.
    void setProgress(double fraction, bool animated);
    // Empties the bar at once, for a new download that starts from nothing.
    void restart();
    // Busy: how far it has got is not known; a segment sweeps along the track.
    void setBusy(bool busy);
    bool isBusy() const { return m_sweep != nullptr; }

    // The label that names the bar for assistive technology (the status line).
    void setLabel(QWidget* label) { m_label = label; }
    QWidget* label() const { return m_label; }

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
    void announceValue();

    double m_currentFraction = 0;
    int m_announcedPercent = 0;
    QPointer<QVariantAnimation> m_growth;
    QPointer<QVariantAnimation> m_sweep;
    QPointer<QWidget> m_label;
};

// The contrast ratio of two colours as accessibility guidelines define it: 1 to 21.
double contrastRatio(const QColor& a, const QColor& b);

}  // namespace kelpa
