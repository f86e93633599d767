#pragma once

#include <QPixmap>
#include <QWidget>

namespace kelpa {

// The product icon, drawn scaled to the view and clipped to a rounded rectangle; empty without an
// image.
class AppIconView final : public QWidget {
    Q_OBJECT
public:
    static constexpr double cornerRadius = 16;

    explicit AppIconView(QPixmap image, QWidget* parent = nullptr);
    const QPixmap& image() const { return m_image; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap m_image;
};

}  // namespace kelpa
