/*
 * Gives assistive technology a view of the installer's own widgets. Qt passes the installed
 * factory a class name and an object; the factory matches object names first, then class names,
 * and returns null for everything else, which leaves those objects to Qt's other factories. The
 * progress bar and status line interfaces keep no copy of what they report: each query reads the
 * widget as it is at that moment.
 */
#include "AccessibleViews.h"

#include "AppIconView.h"
#include "ProgressBarView.h"

#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QLabel>

namespace kelpa {
namespace {

// The label the bar was given: what a person reads next to it. Not a buddy, which would read an
// ampersand in the text as a shortcut mark.
QLabel* labelFor(QWidget* widget) {
    // The static_cast is unchecked, so the widget must be a ProgressBarView; the one interface
    // that calls this is constructed from one. The result is null when there is no label.
    return qobject_cast<QLabel*>(static_cast<ProgressBarView*>(widget)->label());
}

class AccessibleProgressBar final : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit AccessibleProgressBar(ProgressBarView* bar) : QAccessibleWidget(bar, QAccessible::ProgressBar) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        // The value interface is a second base class, so the pointer has to be converted to that
        // base before it becomes a void*; passing plain this would give the caller the wrong
        // address.
        if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text t) const override {
        // A busy bar reports an empty value; otherwise a shown percentage of 42 reads "42%".
        if (t == QAccessible::Value)
            return bar()->isBusy() ? QString() : QString::number(bar()->shownPercent()) + QLatin1Char('%');
        // A name set on the widget itself wins over the label's text.
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            if (const QLabel* label = labelFor(widget())) return label->text();
        return QAccessibleWidget::text(t);
    }

    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(QAccessible::Relation match) const override {
        auto related = QAccessibleWidget::relations(match);
        // match is a bit mask of the wanted relations. The base class may already list the label,
        // so it is added only when absent and is not announced twice.
        if (match & QAccessible::Label) {
            QLabel* label = labelFor(widget());
            const bool listed = std::any_of(related.begin(), related.end(), [label](const auto& entry) {
                return entry.first && entry.first->object() == label;
            });
            if (label && !listed) related.append({QAccessible::queryAccessibleInterface(label), QAccessible::Label});
        }
        return related;
    }

    QVariant currentValue() const override { return bar()->shownPercent(); }
    void setCurrentValue(const QVariant&) override {}  // read-only
    // A busy bar has no range: how far it has got is not known.
    QVariant maximumValue() const override { return bar()->isBusy() ? 0 : 100; }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 1; }

private:
    ProgressBarView* bar() const { return static_cast<ProgressBarView*>(widget()); }
};

// The status line as a status region: its text is its name.
class AccessibleStatusLine final : public QAccessibleWidget {
public:
    explicit AccessibleStatusLine(QLabel* label) : QAccessibleWidget(label, QAccessible::StatusBar) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return static_cast<QLabel*>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* viewFactory(const QString& className, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    // Tested before the class names, because a plain QLabel is told apart only by its object name.
    if (object->objectName() == QLatin1String(statusLineName) && qobject_cast<QLabel*>(object))
        return new AccessibleStatusLine(static_cast<QLabel*>(object));
    if (object->objectName() == QLatin1String(installerWindowName) && static_cast<QWidget*>(object)->isWindow())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    if (className == QLatin1String(ProgressBarView::staticMetaObject.className()))
        return new AccessibleProgressBar(static_cast<ProgressBarView*>(object));
    if (className == QLatin1String(AppIconView::staticMetaObject.className()))
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Graphic);
    return nullptr;
}

}  // namespace

void installAccessibleViewFactory() {
    // The initialiser runs once per process, so each AppIconView constructor can call this.
    static const bool installed = [] {
        QAccessible::installFactory(viewFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace kelpa
