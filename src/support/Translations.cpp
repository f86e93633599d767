#include "Translations.h"

#include <QCoreApplication>
#include <QTranslator>

namespace kelpa {
namespace {

constexpr auto translatorName = "kelpa-translations";
constexpr auto tableDirectory = ":/i18n";

// The installed table is a child of the application object, found again by its name, so the
// application owns it and nothing global is kept here.
QTranslator* installedTranslator() {
    QCoreApplication* app = QCoreApplication::instance();
    return app ? app->findChild<QTranslator*>(QLatin1String(translatorName), Qt::FindDirectChildrenOnly) : nullptr;
}

}  // namespace

bool installTranslations(const QLocale& locale) {
    return installTranslations(locale, QLatin1String(tableDirectory));
}

bool installTranslations(const QLocale& locale, const QString& directory) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return false;
    removeTranslations();
    auto* translator = new QTranslator(app);
    translator->setObjectName(QLatin1String(translatorName));
    const bool loaded = translator->load(locale, QStringLiteral("kelpa"), QStringLiteral("_"), directory) ||
                        translator->load(QStringLiteral("kelpa_en"), directory);
    if (!loaded || !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return false;
    }
    return true;
}

void removeTranslations() {
    if (QTranslator* translator = installedTranslator()) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
}

}  // namespace kelpa
