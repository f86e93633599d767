/*
 * Derives the bundle folder from the executable's path by its text, and the property list's path
 * from that folder.
 */
#include "MainBundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace kelpa {

QString mainBundlePath() {
    return bundlePathForExecutable(QCoreApplication::applicationFilePath());
}

QString bundlePathForExecutable(const QString& executablePath) {
    // By name only: the rule holds for paths that do not exist (tests) as well.
    const QString folder = QDir::cleanPath(QFileInfo(executablePath).absolutePath());
    const QStringList parts = folder.split(QLatin1Char('/'));
    const qsizetype n = parts.size();
    // The leading slash yields an empty first part, so "/A.app/Contents/MacOS" has exactly 4; a
    // folder named just ".app" does not count.
    if (n >= 4 && parts[n - 1] == QLatin1String("MacOS") && parts[n - 2] == QLatin1String("Contents") &&
        parts[n - 3].size() > 4 && parts[n - 3].endsWith(QLatin1String(".app"))) {
        // Drops "Contents" and "MacOS", leaving "/A.app".
        return parts.mid(0, n - 2).join(QLatin1Char('/'));
    }
    return folder;
}

QString mainBundleInfoPlistPath() {
    return QDir(mainBundlePath()).filePath(QStringLiteral("Contents/Info.plist"));
}

}  // namespace kelpa
