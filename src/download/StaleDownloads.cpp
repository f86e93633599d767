#include "StaleDownloads.h"

#include "platform/DirectoryEntries.h"

#include <QFileInfo>

namespace kelpa {
namespace {

constexpr auto downloadPrefix = "kelpa-download";

}  // namespace

bool isStaleDownload(const QString& path, const QString& prefix, const QDateTime& now) {
    const QFileInfo info(path);
    if (!info.fileName().startsWith(prefix)) return false;
    if (info.suffix() != QLatin1String("zip")) return false;
    const std::optional<QDateTime> created = entryCreationTime(path);
    if (!created || !created->isValid()) return true;
    return created->msecsTo(now) > staleDownloadAgeSeconds * 1000;
}

void cleanUpStaleDownloads(const QString& temporaryDirectory, const QDateTime& now) {
    const QDir directory(temporaryDirectory);
    if (!directory.exists()) return;
    const QStringList names = directory.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    QStringList stale;
    for (const QString& name : names) {
        if (isStaleDownload(directory.filePath(name), QLatin1String(downloadPrefix), now)) stale.append(name);
    }
    removeEntriesWithoutFollowing(temporaryDirectory, stale);
}

}  // namespace kelpa
