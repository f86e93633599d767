// Texts from outside as the views show them: bounded at a whole character with an ellipsis, control
// characters flattened, and fitted into a number of lines with the last one elided.
#include "WidgetTestSupport.h"

#include "app/DisplayText.h"

#include <QFontMetrics>
#include <QTextBoundaryFinder>

#include <gtest/gtest.h>

namespace kelpa {
namespace {

const QChar ellipsis(0x2026);

// Whether the cut falls between two graphemes of the original text.
bool cutsAtGraphemeBoundary(const QString& original, const QString& shown) {
    const qsizetype kept = shown.endsWith(ellipsis) ? shown.size() - 1 : shown.size();
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, original);
    graphemes.setPosition(kept);
    return graphemes.isAtBoundary();
}

TEST(DisplayTextTest, BoundsAtAWholeCharacterWithAnEllipsis) {
    struct Case {
        const char* name;
        QString text;
    };
    const Case cases[] = {
        {"letters", QString(5000, QLatin1Char('9'))},
        {"surrogate pairs", QString::fromUtf8("😀").repeated(3000)},  // two UTF-16 units each
        {"combining marks", QString::fromUtf8("e\u0301").repeated(3000)},
        {"pair at the limit", QString(999, QLatin1Char('x')) + QString::fromUtf8("😀").repeated(10)},
    };
    for (const Case& c : cases) {
        const QString shown = boundedDisplayText(c.text, 1000);
        EXPECT_LE(shown.size(), 1000) << c.name;
        EXPECT_GE(shown.size(), 990) << c.name;
        EXPECT_TRUE(shown.endsWith(ellipsis)) << c.name;
        EXPECT_TRUE(cutsAtGraphemeBoundary(c.text, shown)) << c.name;
        EXPECT_TRUE(c.text.startsWith(shown.chopped(1))) << c.name;
    }
    EXPECT_EQ(boundedDisplayText(QStringLiteral("2.4.1"), 1000), QStringLiteral("2.4.1"));  // short: unchanged
}

// By default at most 1000 characters: exactly that many pass whole, one more is cut.
TEST(DisplayTextTest, AThousandCharactersPassWholeAndOneMoreIsCut) {
    const QString thousand(1000, QLatin1Char('x'));
    EXPECT_EQ(boundedDisplayText(thousand), thousand);
    EXPECT_EQ(boundedDisplayText(thousand + QLatin1Char('y')), QString(999, QLatin1Char('x')) + ellipsis);
}

TEST(DisplayTextTest, ControlCharactersBecomeSpaces) {
    EXPECT_EQ(boundedDisplayText(QStringLiteral("1.0\n\r\t2\u2028x")), QStringLiteral("1.0   2 x"));
}

TEST(DisplayTextTest, FitsIntoTheLinesAndElidesTheLast) {
    QFont font;
    font.setPixelSize(13);
    const QFontMetrics metrics(font);
    const int width = 300;
    struct Case {
        const char* name;
        QString text;
        int lines;  // expected number of lines
        bool elided;
    };
    const Case cases[] = {
        {"one short line", QStringLiteral("Downloading kelpa 2.4.1"), 1, false},
        {"words over many lines", QStringLiteral("many words here ").repeated(60), 2, true},
        {"one endless word", QString(100000, QLatin1Char('9')), 2, true},
        {"endless emoji", QString::fromUtf8("😀").repeated(5000), 2, true},
    };
    for (const Case& c : cases) {
        const QString fitted = fittedDisplayText(c.text, font, width, 2);
        const QStringList lines = fitted.split(QLatin1Char('\n'));
        EXPECT_EQ(lines.size(), c.lines) << c.name;
        EXPECT_EQ(fitted.endsWith(ellipsis), c.elided) << c.name;
        for (const QString& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), width) << c.name;
        // No half of a surrogate pair anywhere.
        for (qsizetype i = 0; i < fitted.size(); ++i) {
            if (fitted[i].isHighSurrogate()) {
                ASSERT_LT(i + 1, fitted.size()) << c.name;
                EXPECT_TRUE(fitted[i + 1].isLowSurrogate()) << c.name;
            } else {
                EXPECT_FALSE(fitted[i].isLowSurrogate() && (i == 0 || !fitted[i - 1].isHighSurrogate())) << c.name;
            }
        }
    }
}

}  // namespace
}  // namespace kelpa
