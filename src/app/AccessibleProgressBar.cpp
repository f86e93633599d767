/*
 * Exposes the progress bar view to assistive technology as a read-only value from 0 to 100. Once
 * the factory is installed, Qt calls it when it needs an interface for an object, and the adapter
 * reads the fraction from the widget at each query, so it keeps no copy that could go stale.
 */
#include "AccessibleProgressBar.h"

#include "ProgressBarView.h"

#include <QAccessibleValueInterface>
#include <QAccessibleWidget>

#include <cmath>

namespace kelpa {
namespace {

class AccessibleProgressBar final : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit AccessibleProgressBar(ProgressBarView* bar) : QAccessibleWidget(bar, QAccessible::ProgressBar) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        // The cast matters: with two base classes the value interface lies at another address than
        // this object, and a void pointer cannot adjust it later.
        if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return QString::number(percent()) + QLatin1Char('%');
        return QAccessibleWidget::text(t);
    }

    QVariant currentValue() const override { return percent(); }
    void setCurrentValue(const QVariant&) override {}  // read-only
    QVariant maximumValue() const override { return 100; }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 1; }

private:
    int percent() const {
        // Rounds to the nearest percent, so 0.426 reads as 43.
        return static_cast<int>(std::lround(static_cast<ProgressBarView*>(widget())->currentFraction() * 100));
    }
};

QAccessibleInterface* progressBarFactory(const QString& className, QObject* object) {
    if (className == QLatin1String(ProgressBarView::staticMetaObject.className()) && object &&
        object->isWidgetType())
        return new AccessibleProgressBar(static_cast<ProgressBarView*>(object));
    return nullptr;
}

}  // namespace

void installAccessibleProgressBarFactory() {
    // The static initializer runs on the first call only, which keeps repeated calls from
    // registering the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(progressBarFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace kelpa
