/*
 * Paints the funnel into an image of fixed width whose height follows from its groups.
 * funnelChart() picks the groups, adds up groupHeight() to size the image, then draws downwards
 * with drawGroup(), advancing by the same groupHeight(). Whatever drawGroup() gains in height must
 * therefore be counted in groupHeight() too, or it runs into the next group.
 */
#include "FunnelChart.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <tuple>

namespace kelpa::collector {

namespace {

constexpr int width = 1200;
constexpr int margin = 24;
constexpr int labelWidth = 190;  // stage names
constexpr int barWidth = 540;    // the bar of 100 %
constexpr int barHeight = 22;
constexpr int barGap = 6;
constexpr int groupHeader = 34;
constexpr int groupGap = 18;
constexpr int titleHeight = 64;
constexpr qsizetype maximumGroups = 24;                      // the most started ones; the table has them all
// 24 + 190 + 540 + 150 = 904, which leaves 272 pixels up to the right margin. The 150 holds the
// figure beside each bar: a gap of 10 and a box of 140.
constexpr int sideX = margin + labelWidth + barWidth + 150;  // failures and the median

struct Stage {
    const char* name;
    qint64 FunnelRow::*count;
    QColor color;
};

// Drawn from top to bottom in this order. Each entry points to the FunnelRow member that holds its
// count, so a further stage needs only a line here; groupHeight() takes the number of bars from
// the array.
const Stage stages[] = {
    {"started", &FunnelRow::started, QColor(0x1f, 0x4e, 0x79)},
    {"download started", &FunnelRow::downloadStarted, QColor(0x2e, 0x75, 0xb6)},
    {"download completed", &FunnelRow::downloadCompleted, QColor(0x5b, 0x9b, 0xd5)},
    {"installed", &FunnelRow::installed, QColor(0x38, 0x8e, 0x3c)},
};

// Sizes are in pixels, not points, to match the layout constants whatever the resolution of the
// paint device.
QFont font(int pixels, bool bold = false) {
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

// The taller of the two columns decides. Four bars take 4 * 28 = 112; the side column takes 20 for
// each failure type plus three lines for the median, the heading and spacing. Up to two failure
// types the bars win (100 against 112) and the group is 164 high; with three it is 34 + 120 + 18 =
// 172.
int groupHeight(const FunnelRow& row) {
    const int bars = int(std::size(stages)) * (barHeight + barGap);
    const int side = (int(row.failures.size()) + 3) * 20;
    return groupHeader + std::max(bars, side) + groupGap;
}

void drawGroup(QPainter& p, const FunnelRow& row, int top) {
    p.setPen(Qt::black);
    p.setFont(font(17, true));
    const QString title = QStringLiteral("version %1   campaign %2").arg(row.installerVersion, row.campaign);
    p.drawText(QRect(margin, top, width - 2 * margin, groupHeader - 8), Qt::AlignLeft | Qt::AlignBottom, title);
    p.setPen(QColor(0xc8, 0xc8, 0xc8));
    p.drawLine(margin, top + groupHeader - 4, width - margin, top + groupHeader - 4);

    const int barsTop = top + groupHeader + 4;
    // At least 1, so that a group without a recorded start does not divide by zero; any count
    // above zero then fills its bar.
    const qint64 base = std::max<qint64>(row.started, 1);
    for (int i = 0; i < int(std::size(stages)); ++i) {
        const Stage& stage = stages[i];
        const qint64 count = row.*stage.count;
        const int y = barsTop + i * (barHeight + barGap);
        p.setFont(font(14));
        p.setPen(QColor(0x33, 0x33, 0x33));
        p.drawText(QRect(margin, y, labelWidth - 10, barHeight), Qt::AlignRight | Qt::AlignVCenter,
                   QString::fromLatin1(stage.name));
        // Outline of 100 %, then the stage's share of the runs started (more than 100 % is drawn full).
        const QRect full(margin + labelWidth, y, barWidth, barHeight);
        // Without a pen the rectangles cover exactly their own size; an outline would add to it.
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xee, 0xf1, 0xf5));
        p.drawRect(full);
        const double share = std::min(1.0, double(count) / double(base));
        // Rounded to the nearest pixel: 50 of 200 runs give 0.25 * 540 = 135. A count above zero
        // gets at least 2 pixels, so 1 of 1000 can still be told from none.
        const int length = count > 0 ? std::max(2, int(share * barWidth + 0.5)) : 0;
        p.setBrush(stage.color);
        p.drawRect(QRect(full.left(), y, length, barHeight));
        p.setPen(QColor(0x22, 0x22, 0x22));
        p.setFont(font(14, true));
        // The percentage is not capped as the bar is: 5 runs against 4 started read "5  (125%)".
        // Without starts there is nothing to relate to and the count stands alone.
        const QString figure =
            row.started > 0
                ? QStringLiteral("%1  (%2%)").arg(count).arg(100.0 * double(count) / double(row.started), 0, 'f', 0)
                : QString::number(count);
        p.drawText(QRect(full.right() + 10, y, 140, barHeight), Qt::AlignLeft | Qt::AlignVCenter, figure);
    }

    int y = barsTop;
    p.setFont(font(14, true));
    p.setPen(Qt::black);
    const QString medianText = row.medianDownloadSeconds ? QStringLiteral("median download %1 s (of %2)")
                                                               .arg(*row.medianDownloadSeconds, 0, 'f', 1)
                                                               .arg(row.downloads)
                                                         : QStringLiteral("median download -");
    p.drawText(QRect(sideX, y, width - margin - sideX, 20), Qt::AlignLeft | Qt::AlignVCenter, medianText);
    y += 26;
    p.setFont(font(14, true));
    p.setPen(row.failures.isEmpty() ? QColor(0x55, 0x55, 0x55) : QColor(0xb0, 0x2a, 0x2a));
    p.drawText(QRect(sideX, y, width - margin - sideX, 20), Qt::AlignLeft | Qt::AlignVCenter,
               row.failures.isEmpty() ? QStringLiteral("no failures") : QStringLiteral("failures"));
    p.setFont(font(13));
    // Taken after setFont(), since the elision below must measure with the font that draws the
    // line.
    const QFontMetrics metrics(p.font());
    for (auto it = row.failures.cbegin(); it != row.failures.cend(); ++it) {
        y += 20;
        // The count is filled in before the key, so a percent sign with a digit inside the key is
        // not taken for a placeholder.
        const QString line = metrics.elidedText(QStringLiteral("%1 × %2").arg(*it).arg(it.key()), Qt::ElideRight,
                                                width - margin - sideX - 12);
        p.setPen(QColor(0xb0, 0x2a, 0x2a));
        p.drawText(QRect(sideX + 12, y, width - margin - sideX - 12, 20), Qt::AlignLeft | Qt::AlignVCenter, line);
    }
}

}  // namespace

// Works on a copy of the rows, so the caller's funnel keeps its order and all its groups.
QImage funnelChart(const Funnel& funnel) {
    QList<FunnelRow> rows = funnel.rows;
    const qsizetype left = std::max<qsizetype>(0, rows.size() - maximumGroups);
    if (left > 0) {
        // Sort by starts, cut, then sort back by version and campaign for reading. With 30 groups
        // the 24 most started stay and left is 6, which the subtitle reports. The sort is stable,
        // so among equal counts the earlier rows are kept.
        std::stable_sort(rows.begin(), rows.end(),
                         [](const FunnelRow& a, const FunnelRow& b) { return a.started > b.started; });
        rows.resize(maximumGroups);
        std::stable_sort(rows.begin(), rows.end(), [](const FunnelRow& a, const FunnelRow& b) {
            return std::tie(a.installerVersion, a.campaign) < std::tie(b.installerVersion, b.campaign);
        });
    }
    // Drawing begins at titleHeight + 4, so 20 pixels stay free below the last group. One group
    // without failures gives 88 + 164 = 252; no groups give 128, room for the single message.
    int height = titleHeight + margin;
    for (const FunnelRow& row : rows) height += groupHeight(row);
    if (rows.isEmpty()) height += 40;
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(Qt::black);
    p.setFont(font(22, true));
    p.drawText(QRect(margin, margin - 6, width - 2 * margin, 30), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Install funnel"));
    p.setFont(font(13));
    p.setPen(QColor(0x55, 0x55, 0x55));
    const QFontMetrics metrics(p.font());
    // Source and suffix go in through one arg() call, so an encoded character such as %3A in a
    // database URL is not mistaken for the third placeholder. Eliding in the middle keeps the
    // event count at the front and the note on omitted groups at the end.
    p.drawText(QRect(margin, margin + 24, width - 2 * margin, 20), Qt::AlignLeft | Qt::AlignVCenter,
               metrics.elidedText(
                   QStringLiteral("%1 events in %2; bars: installer runs as a share of the runs started%3")
                       .arg(funnel.events)
                       .arg(funnel.source,
                            left > 0 ? QStringLiteral("; %1 smaller groups only in the table").arg(left) : QString()),
                   Qt::ElideMiddle, width - 2 * margin));
    int top = titleHeight + 4;
    if (rows.isEmpty()) {
        p.setFont(font(16));
        p.drawText(QRect(margin, top, width - 2 * margin, 30), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("no installer events yet"));
    }
    for (const FunnelRow& row : rows) {
        drawGroup(p, row, top);
        top += groupHeight(row);
    }
    return image;
}

}  // namespace kelpa::collector
