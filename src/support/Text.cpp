#include "Text.h"

#include <QCoreApplication>

namespace kelpa {

QString localized(const char* key) {
    return qtTrId(key);
}

QString localizedFormat(const char* key, const QString& argument) {
    QString text = localized(key);
    // A table without the key gives the key, which has no placeholder: then the key stands alone.
    if (text.contains(QLatin1String("%1"))) text = text.arg(argument);
    return text;
}

QString localizedFormat(const char* key, const QString& first, const QString& second) {
    QString text = localized(key);
    if (text.contains(QLatin1String("%2"))) return text.arg(first, second);
    if (text.contains(QLatin1String("%1"))) return text.arg(first);
    return text;
}

}  // namespace kelpa
