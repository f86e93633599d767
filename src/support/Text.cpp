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

}  // namespace kelpa
