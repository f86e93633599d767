#include "MainBundle.h"

#include <QCoreApplication>
#include <QDir>

namespace kelpa {

QString mainBundleInfoPlistPath() {
    return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../Info.plist"));
}

}  // namespace kelpa
