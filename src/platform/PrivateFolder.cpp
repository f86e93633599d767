#include "platform/PrivateFolder.h"

#include <QFileInfo>

#include <unistd.h>

namespace kelpa {
namespace {

// The path with its existing part resolved (links, "." and ".."), so that the checks, which refuse
// links, see the folders the path really names; the missing rest is kept as written.
QString resolvedPath(const QString& path) {
    QString existing = QDir::cleanPath(QDir(path).absolutePath());
    QString rest;
    while (!existing.isEmpty() && !QFileInfo::exists(existing)) {
        const qsizetype slash = existing.lastIndexOf(QLatin1Char('/'));
        if (slash < 0) break;
        rest = existing.mid(slash) + rest;
        existing = existing.left(slash);
    }
    const QString canonical = QFileInfo(existing.isEmpty() ? QStringLiteral("/") : existing).canonicalFilePath();
    if (canonical.isEmpty()) return QDir::cleanPath(path);
    return canonical == QLatin1String("/") ? (rest.isEmpty() ? canonical : rest) : canonical + rest;
}

}  // namespace

QString installerWorkFolder(const QString& temporaryDirectory, const QString& cachesDirectory) {
    const QString temporary = resolvedPath(temporaryDirectory);
    if (isSuitableTemporaryFolder(temporary)) {
        const QString candidate = temporary + QStringLiteral("/kelpa-installer-") + QString::number(geteuid());
        // One made by an earlier run passes the same check, so a stopped transfer continues.
        if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink()) return candidate;
        if (isPrivateFolder(candidate)) return candidate;
    }
    return resolvedPath(cachesDirectory) + QStringLiteral("/kelpa-installer/work");
}

}  // namespace kelpa
