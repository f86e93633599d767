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

namespace {

// The temporary folder's candidate, when that folder may hold it; empty otherwise.
QString temporaryCandidate(const QString& temporaryDirectory) {
    const QString temporary = resolvedPath(temporaryDirectory);
    if (!isSuitableTemporaryFolder(temporary)) return {};
    return temporary + QStringLiteral("/kelpa-installer-") + QString::number(geteuid());
}

QString cachesWorkFolder(const QString& cachesDirectory) {
    return resolvedPath(cachesDirectory) + QStringLiteral("/kelpa-installer/work");
}

QString systemTemporary(const QString& given) {
    return given.isEmpty() ? QDir::tempPath() : given;
}

QString systemCaches(const QString& given) {
    return given.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) : given;
}

}  // namespace

QString installerWorkFolder(const QString& temporaryDirectory, const QString& cachesDirectory) {
    const QString candidate = temporaryCandidate(temporaryDirectory);
    if (!candidate.isEmpty()) {
        // One made by an earlier run passes the same check, so a stopped transfer continues.
        if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink()) return candidate;
        if (isPrivateFolder(candidate)) return candidate;
    }
    return cachesWorkFolder(cachesDirectory);
}

WorkFolder::WorkFolder(QString temporaryDirectory, QString cachesDirectory)
    : m_temporary(std::move(temporaryDirectory)), m_caches(std::move(cachesDirectory)) {}

WorkFolder::WorkFolder(QString fixedFolder) : m_fixed(std::move(fixedFolder)) {}

QString WorkFolder::path() const {
    if (!m_fixed.isEmpty()) return m_fixed;
    return installerWorkFolder(systemTemporary(m_temporary), systemCaches(m_caches));
}

Result<QString> WorkFolder::use() const {
    if (!m_fixed.isEmpty()) {
        if (auto checked = ensurePrivateFolder(m_fixed); !checked) return failure(checked.error());
        return m_fixed;
    }
    // The candidate is made or checked right here, so a folder another user made after the choice
    // fails this check and gives way to the caches folder's.
    const QString candidate = temporaryCandidate(systemTemporary(m_temporary));
    if (!candidate.isEmpty() && ensurePrivateFolder(candidate)) return candidate;
    const QString caches = cachesWorkFolder(systemCaches(m_caches));
    if (auto checked = ensurePrivateFolder(caches); !checked) return failure(checked.error());
    return caches;
}

}  // namespace kelpa
