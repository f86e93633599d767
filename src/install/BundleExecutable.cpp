/*
 * Builds the path of a bundle's program from its property list, without checking that the program
 * exists.
 */
#include "install/BundleExecutable.h"

#include "platform/PropertyListFile.h"

#include <QVariantMap>

namespace kelpa {

std::optional<QString> bundleExecutablePath(const QString& bundlePath) {
    auto info = readPropertyListFile(bundlePath + QStringLiteral("/Contents/Info.plist"));
    if (!info) return std::nullopt;
    const QVariant executable = info->toMap().value(QStringLiteral("CFBundleExecutable"));
    // A root that is no dictionary gives an empty map, and a missing key an invalid QVariant; both
    // end here.
    if (executable.typeId() != QMetaType::QString) return std::nullopt;
    const QString name = executable.toString();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.contains(QLatin1Char('/')) || name.contains(QChar(0))) {
        return std::nullopt;
    }
    return bundlePath + QStringLiteral("/Contents/MacOS/") + name;
}

}  // namespace kelpa
