// The progress bar offscreen: colours and rounding as painted, clamping, the one-point threshold, the
// eased 0.3 s growth from the displayed width, and the fill that never shrinks under a growth.
#include "WidgetTestSupport.h"
#include "testing/CoroTest.h"

#include "app/ProgressBarView.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QEasingCurve>
#include <QPointer>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace kelpa {
namespace {

using test::renderImage;
using test::sameColour;

class ProgressBarViewTest : public ::testing::Test {
protected:
    // A 400 × 6 bar, as wide as the one the test cases of the bar name.
    ProgressBarViewTest() { bar.resize(400, 6); }

    bool growthFinished() const {
        return bar.growthAnimation() && bar.growthAnimation()->state() == QAbstractAnimation::Stopped;
    }
    void waitForGrowth() {
        ASSERT_TRUE(test::spinUntil([this] { return growthFinished(); }, std::chrono::seconds(5)));
    }

    ProgressBarView bar;
};

TEST_F(ProgressBarViewTest, PaintsRoundedTrackWithFillFromTheLeftEdge) {
    bar.setProgress(0.5, false);
    const QImage image = renderImage(bar);
    EXPECT_TRUE(sameColour(image.pixelColor(100, 3), bar.fillColor()));
    EXPECT_TRUE(sameColour(image.pixelColor(2, 3), bar.fillColor()));  // fill starts at the left edge
    EXPECT_TRUE(sameColour(image.pixelColor(300, 3), bar.trackColor()));
    EXPECT_TRUE(sameColour(image.pixelColor(397, 3), bar.trackColor()));
    // The track's outline runs along its edges.
    EXPECT_TRUE(sameColour(image.pixelColor(300, 0), bar.outlineColor()));
    EXPECT_TRUE(sameColour(image.pixelColor(300, 5), bar.outlineColor()));
    // Radius 3: the very corners of the track and of the fill are left out.
    EXPECT_LT(image.pixelColor(399, 0).alpha(), 128);
    EXPECT_LT(image.pixelColor(0, 5).alpha(), 128);
    EXPECT_EQ(ProgressBarView::cornerRadius, 3);
}

// The track stands out from the window and the fill from the track, in a light palette and a dark one.
TEST_F(ProgressBarViewTest, ColoursComeFromThePaletteWithEnoughContrast) {
    QPalette light;
    light.setColor(QPalette::Window, QColor(0xef, 0xef, 0xef));
    light.setColor(QPalette::WindowText, Qt::black);
    light.setColor(QPalette::Highlight, QColor(0x30, 0x8c, 0xc6));
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2a, 0x2a, 0x2e));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Highlight, QColor(0x1d, 0x54, 0x8a));
    for (const QPalette& palette : {light, dark, QPalette()}) {
        bar.setPalette(palette);
        const QColor window = palette.color(QPalette::Window);
        EXPECT_EQ(bar.trackColor(), window);
        EXPECT_GE(contrastRatio(bar.outlineColor(), window), 3.0) << bar.outlineColor().name().toStdString();
        EXPECT_GE(contrastRatio(bar.fillColor(), bar.trackColor()), 3.0) << bar.fillColor().name().toStdString();
    }
    EXPECT_NEAR(contrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
}

// A fill narrower than its rounded ends keeps to the track's inside at the left edge: no dot
// standing out of the track.
TEST_F(ProgressBarViewTest, ANarrowFillKeepsToTheTrack) {
    bar.setProgress(2.0 / 400, false);
    const QImage image = renderImage(bar);
    for (const QPoint outside : {QPoint(1, 0), QPoint(1, 5), QPoint(3, 3)})
        EXPECT_FALSE(sameColour(image.pixelColor(outside), bar.fillColor(), 60)) << outside.x() << "," << outside.y();
}

TEST_F(ProgressBarViewTest, RestartEmptiesTheBarAtOnce) {
    bar.setProgress(0.85, true);
    waitForGrowth();
    bar.restart();
    EXPECT_EQ(bar.growthAnimation(), nullptr);
    EXPECT_EQ(bar.displayedFillWidth(), 0);
    EXPECT_EQ(bar.shownPercent(), 0);
    bar.setProgress(0.1, true);
    EXPECT_DOUBLE_EQ(bar.growthAnimation()->startValue().toDouble(), 0);
}

TEST_F(ProgressBarViewTest, ABusyBarSweepsASegmentAlongTheTrack) {
    bar.setBusy(true);
    ASSERT_TRUE(bar.isBusy());
    // Somewhere along the track the segment shows, and it moves.
    const auto filledColumns = [this] {
        const QImage image = renderImage(bar);
        QList<int> columns;
        for (int x = 0; x < image.width(); ++x)
            if (sameColour(image.pixelColor(x, 3), bar.fillColor())) columns.append(x);
        return columns;
    };
    QList<int> first;
    ASSERT_TRUE(test::spinUntil([&] { return !(first = filledColumns()).isEmpty(); }, std::chrono::seconds(5)));
    ASSERT_TRUE(test::spinUntil([&] { return filledColumns() != first; }, std::chrono::seconds(5)));
    bar.setBusy(false);
    EXPECT_FALSE(bar.isBusy());
    EXPECT_TRUE(filledColumns().isEmpty());
}

TEST_F(ProgressBarViewTest, ClampsFractionsAndTurnsNaNIntoFull) {
    struct Case {
        double given;
        double stored;
    };
    const Case cases[] = {
        {-0.5, 0},
        {0, 0},
        {0.25, 0.25},
        {1, 1},
        {1.7, 1},
        {std::numeric_limits<double>::quiet_NaN(), 1},
        {-std::numeric_limits<double>::infinity(), 0},
    };
    for (const Case& c : cases) {
        ProgressBarView fresh;
        fresh.resize(400, 6);
        fresh.setProgress(c.given, true);
        EXPECT_EQ(fresh.currentFraction(), c.stored) << "given " << c.given;
        EXPECT_EQ(fresh.modelFillWidth(), 400 * c.stored) << "given " << c.given;
    }
}

TEST_F(ProgressBarViewTest, ZeroOnAFreshBarAddsNoAnimation) {
    bar.setProgress(0, true);
    EXPECT_EQ(bar.growthAnimation(), nullptr);
    EXPECT_EQ(bar.displayedFillWidth(), 0);
    EXPECT_FALSE(sameColour(renderImage(bar).pixelColor(3, 3), bar.fillColor()));
}

TEST_F(ProgressBarViewTest, GrowthAnimatesFromTheDisplayedWidthWithTheEaseInEaseOutCurve) {
    bar.setProgress(0.5, false);
    bar.setProgress(0.6, true);
    const QVariantAnimation* growth = bar.growthAnimation();
    ASSERT_NE(growth, nullptr);
    EXPECT_EQ(growth->startValue().toDouble(), 200);
    EXPECT_EQ(growth->endValue().toDouble(), 240);
    EXPECT_EQ(growth->duration(), 300);
    const QEasingCurve curve = growth->easingCurve();
    EXPECT_EQ(curve.type(), QEasingCurve::BezierSpline);
    const QList<QPointF> spline = curve.toCubicSpline();
    ASSERT_EQ(spline.size(), 3);
    EXPECT_EQ(spline[0], QPointF(0.42, 0));
    EXPECT_EQ(spline[1], QPointF(0.58, 1));
    EXPECT_EQ(spline[2], QPointF(1, 1));
    // Slow start, symmetric middle, slow end.
    EXPECT_LT(curve.valueForProgress(0.1), 0.05);
    EXPECT_NEAR(curve.valueForProgress(0.5), 0.5, 1e-3);
    EXPECT_GT(curve.valueForProgress(0.9), 0.95);
    // The model is at the target at once; the screen gets there through the animation.
    EXPECT_EQ(bar.modelFillWidth(), 240);
    EXPECT_LT(bar.displayedFillWidth(), 240);
    waitForGrowth();
    EXPECT_EQ(bar.displayedFillWidth(), 240);
    const QImage image = renderImage(bar);
    EXPECT_TRUE(sameColour(image.pixelColor(235, 3), bar.fillColor()));
    EXPECT_FALSE(sameColour(image.pixelColor(245, 3), bar.fillColor()));
}

TEST_F(ProgressBarViewTest, GrowthOfAtMostOnePointAddsNoAnimation) {
    bar.setProgress(0.5, false);
    bar.setProgress(0.502, true);  // 0.8 points
    EXPECT_EQ(bar.growthAnimation(), nullptr);
    EXPECT_EQ(bar.currentFraction(), 0.502);
    EXPECT_DOUBLE_EQ(bar.modelFillWidth(), 200.8);

    // On a 512-point bar the fractions are exact: one point more is not enough, a little more is.
    bar.resize(512, 6);
    bar.setProgress(0.5, false);
    bar.setProgress(0.5 + 1.0 / 512, true);
    EXPECT_EQ(bar.growthAnimation(), nullptr);
    EXPECT_EQ(bar.modelFillWidth(), 257);
    bar.setProgress(258.125 / 512, true);  // 1.125 points over the displayed 257
    EXPECT_NE(bar.growthAnimation(), nullptr);
}

TEST_F(ProgressBarViewTest, AttachedGrowthKeepsTheFillFromShrinking) {
    bar.setProgress(0.6, true);
    waitForGrowth();
    // Held weakly: a later animation may be allocated where a finished one was.
    const QPointer<const QVariantAnimation> first(bar.growthAnimation());

    bar.setProgress(0, true);
    EXPECT_EQ(bar.currentFraction(), 0);
    EXPECT_EQ(bar.modelFillWidth(), 0);
    EXPECT_EQ(bar.displayedFillWidth(), 240);
    EXPECT_EQ(bar.growthAnimation(), first);
    EXPECT_TRUE(sameColour(renderImage(bar).pixelColor(230, 3), bar.fillColor()));

    // Not more than one point over what is shown: still nothing new.
    bar.setProgress(0.6024, true);
    EXPECT_EQ(bar.growthAnimation(), first);
    // Beyond it: the next growth starts from the displayed 240, not from the model's 0.
    bar.setProgress(0.7, true);
    ASSERT_NE(bar.growthAnimation(), nullptr);
    EXPECT_NE(bar.growthAnimation(), first);
    EXPECT_EQ(bar.growthAnimation()->startValue().toDouble(), 240);
    EXPECT_EQ(bar.growthAnimation()->endValue().toDouble(), 280);
}

TEST_F(ProgressBarViewTest, NewGrowthReplacesTheRunningOneWithoutStacking) {
    bar.setProgress(0.5, true);
    ASSERT_TRUE(test::spinUntil([this] { return bar.displayedFillWidth() > 20; }, std::chrono::seconds(5)));
    ASSERT_FALSE(growthFinished());
    for (double fraction : {0.6, 0.7, 0.8}) {
        const double shown = bar.displayedFillWidth();
        bar.setProgress(fraction, true);
        EXPECT_NEAR(bar.growthAnimation()->startValue().toDouble(), shown, 1e-9);
    }
    EXPECT_EQ(bar.findChildren<QVariantAnimation*>().size(), 1);
    waitForGrowth();
    EXPECT_EQ(bar.displayedFillWidth(), 320);
}

TEST_F(ProgressBarViewTest, UnanimatedChangeOnAFreshBarIsImmediate) {
    bar.setProgress(0.75, false);
    EXPECT_EQ(bar.growthAnimation(), nullptr);
    EXPECT_EQ(bar.displayedFillWidth(), 300);
    EXPECT_TRUE(sameColour(renderImage(bar).pixelColor(295, 3), bar.fillColor()));
}

TEST_F(ProgressBarViewTest, ResizeKeepsTrackFullAndRecomputesTheFill) {
    bar.setProgress(0.5, false);
    bar.resize(600, 6);
    EXPECT_EQ(bar.modelFillWidth(), 300);
    const QImage image = renderImage(bar);
    EXPECT_TRUE(sameColour(image.pixelColor(295, 3), bar.fillColor()));
    EXPECT_TRUE(sameColour(image.pixelColor(590, 3), bar.trackColor()));
}

TEST_F(ProgressBarViewTest, ScreenReaderReadsAProgressBarFromZeroToHundred) {
    bar.setProgress(0.4, true);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&bar);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::ProgressBar);
    QAccessibleValueInterface* value = accessible->valueInterface();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->currentValue().toInt(), 40);
    EXPECT_EQ(value->minimumValue().toInt(), 0);
    EXPECT_EQ(value->maximumValue().toInt(), 100);
    EXPECT_EQ(accessible->text(QAccessible::Value), QStringLiteral("40%"));
}

}  // namespace
}  // namespace kelpa
