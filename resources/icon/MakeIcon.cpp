// kelpa-make-icon OUTPUT.png [SIZE]: draws the product icon, a kelp frond rising through sea water,
// into a square PNG (default 256 pixels). Run by the build; the picture is the project's own.
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTextStream>

#include <cmath>

namespace {

// One leaf of the frond: a blade from the stem point, bending with the water.
QPainterPath blade(QPointF base, double length, double width, double angleDegrees, double bend) {
    QPainterPath path(QPointF(0, 0));
    path.cubicTo(QPointF(width, -length * 0.3), QPointF(width * 0.8 + bend, -length * 0.75), QPointF(bend, -length));
    path.cubicTo(QPointF(-width * 0.6 + bend, -length * 0.7), QPointF(-width, -length * 0.35), QPointF(0, 0));
    QTransform placement;
    placement.translate(base.x(), base.y());
    placement.rotate(angleDegrees);
    return placement.map(path);
}

void drawIcon(QPainter& p, double size) {
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size / 256.0;
    p.scale(s, s);

    // Sea water, lighter at the surface.
    QLinearGradient water(0, 0, 0, 256);
    water.setColorAt(0, QColor(0x2f, 0xc4, 0xd6));
    water.setColorAt(1, QColor(0x0a, 0x3d, 0x62));
    p.fillRect(QRectF(0, 0, 256, 256), water);

    // Light from above.
    QRadialGradient glow(QPointF(150, -20), 190);
    glow.setColorAt(0, QColor(255, 255, 255, 90));
    glow.setColorAt(1, QColor(255, 255, 255, 0));
    p.fillRect(QRectF(0, 0, 256, 256), glow);

    // The stem, swaying from the sea floor.
    QPainterPath stem(QPointF(118, 262));
    stem.cubicTo(QPointF(100, 190), QPointF(150, 130), QPointF(128, 40));
    p.setPen(QPen(QColor(0x1f, 0x6b, 0x2e), 9, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawPath(stem);

    // Blades along the stem, alternating sides, smaller towards the top.
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 7; ++i) {
        const double t = 0.12 + i * 0.12;
        const QPointF base = stem.pointAtPercent(t);
        const bool left = i % 2 == 0;
        const double length = 92 - i * 8;
        QLinearGradient leaf(base, base + QPointF(left ? -60 : 60, -60));
        leaf.setColorAt(0, QColor(0x3c, 0x9d, 0x3a));
        leaf.setColorAt(1, QColor(0xa8, 0xe0, 0x63));
        p.setBrush(leaf);
        p.drawPath(blade(base, length, 16, left ? -52 : 48, left ? -14 : 14));
    }

    // A few rising bubbles.
    p.setBrush(QColor(255, 255, 255, 150));
    for (const QPointF& bubble : {QPointF(196, 78), QPointF(210, 48), QPointF(188, 30)})
        p.drawEllipse(bubble, 9 - (78 - bubble.y()) / 12, 9 - (78 - bubble.y()) / 12);
}

}  // namespace

int main(int argc, char** argv) {
    // Only shapes are drawn, on an image: no application object or window system is needed.
    QStringList args;
    for (int i = 0; i < argc; ++i) args.append(QString::fromLocal8Bit(argv[i]));
    if (args.size() < 2) {
        QTextStream(stderr) << "usage: kelpa-make-icon OUTPUT.png [SIZE]\n";
        return 2;
    }
    const int size = args.size() > 2 ? args.at(2).toInt() : 256;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    drawIcon(painter, size);
    painter.end();
    if (!image.save(args.at(1), "PNG")) {
        QTextStream(stderr) << "kelpa-make-icon: cannot write " << args.at(1) << '\n';
        return 1;
    }
    return 0;
}
