/*
 * Turns Qt's random UUIDs into upper-case text without the braces.
 */
#include "Uuid.h"

#include <QUuid>

namespace kelpa {

QString newUuidString() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

}  // namespace kelpa
