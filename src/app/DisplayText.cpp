/*
 * Prepares text for labels in two stages: one bounds its length and flattens control characters,
 * the other wraps that result with the given font and joins the lines.
 */
#include "DisplayText.h"

#include <QFontMetrics>
#include <QStringList>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>

namespace kelpa {

QString boundedDisplayText(const QString& text, int maxCharacters) {
    QString bounded = text;
    if (bounded.size() > maxCharacters) {
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, bounded);
        // One place is kept for the ellipsis: with a limit of 1000 the cut falls at UTF-16
        // position 999 or, inside a grapheme, at the boundary before it.
        graphemes.setPosition(maxCharacters - 1);
        if (!graphemes.isAtBoundary()) graphemes.toPreviousBoundary();
        bounded.truncate(std::max<qsizetype>(0, graphemes.position()));
        bounded.append(QChar(0x2026));
    }
    // Each replacement is one for one, so the length stays within the limit.
    for (QChar& c : bounded)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    return bounded;
}

QString fittedDisplayText(const QString& text, const QFont& font, int width, int maxLines) {
    const QString bounded = boundedDisplayText(text);
    // Without a usable width or line count nothing can be wrapped, so the bounded text is returned
    // whole.
    if (width <= 0 || maxLines <= 0) return bounded;
    QTextLayout layout(bounded, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);

    const QFontMetrics metrics(font);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // With maxLines 2, the first pass stores a wrapped line and the second, where 1 + 1 equals
        // 2, takes everything left.
        if (lines.size() + 1 == maxLines) {
            // The last line takes the rest of the text, elided at a character boundary when it is too long.
            lines.append(metrics.elidedText(bounded.mid(line.textStart()).trimmed(), Qt::ElideRight, width));
            break;
        }
        lines.append(bounded.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines.join(QLatin1Char('\n'));
}

}  // namespace kelpa
