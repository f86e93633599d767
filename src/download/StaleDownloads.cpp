/*
 * Sweeps leftover entries out of a temporary folder by name and age. Both clean-up functions
 * collect stale names first and pass them to one removal call after the loop. One tests the
 * ownership of each entry, the other tests the folder once and spares the file that stored resume
 * data names. The predicates check the name before they look up a time.
 */
#include "StaleDownloads.h"

#include "ResumeData.h"
#include "ResumeDataStore.h"
#include "platform/DirectoryEntries.h"

#include <QFileInfo>

namespace kelpa {
namespace {

constexpr auto downloadPrefix = "kelpa-download";
constexpr auto extractionPrefix = "kelpa-extract-";

bool olderThanTheLimit(const std::optional<QDateTime>& time, const QDateTime& now) {
    if (!time || !time->isValid()) return true;
    // Exactly 3,600,000 ms is still young, and so is a time in the future, whose age is negative.
    return time->msecsTo(now) > staleDownloadAgeSeconds * 1000;
}

}  // namespace

bool isStaleDownload(const QString& path, const QString& prefix, const QDateTime& now) {
    const QFileInfo info(path);
    if (!info.fileName().startsWith(prefix)) return false;
    // suffix() is the text after the last dot, compared with case, so "kelpa-download.ZIP" does
    // not match.
    if (info.suffix() != QLatin1String("zip")) return false;
    return olderThanTheLimit(entryCreationTime(path), now);
}

bool isStalePartialFile(const QString& path, const QDateTime& now) {
    if (!ResumeData::isPartialFileName(QFileInfo(path).fileName())) return false;
    return olderThanTheLimit(entryModificationTime(path), now);
}

bool isStaleExtractionFolder(const QString& path, const QDateTime& now) {
    if (!QFileInfo(path).fileName().startsWith(QLatin1String(extractionPrefix))) return false;
    return olderThanTheLimit(entryCreationTime(path), now);
}

void cleanUpEarlierVersionLeftovers(const QString& temporaryDirectory, const QDateTime& now) {
    const QDir directory(temporaryDirectory);
    QStringList stale;
    for (const QString& name : entryNamesWithPrefix(temporaryDirectory, QStringLiteral("kelpa-"))) {
        const QString path = directory.filePath(name);
        if (!isOwnEntry(path)) continue;
        if (isStaleDownload(path, QLatin1String(downloadPrefix), now) || isStalePartialFile(path, now) ||
            isStaleExtractionFolder(path, now))
            stale.append(name);
    }
    removeEntriesWithoutFollowing(temporaryDirectory, stale);
}

void cleanUpStaleDownloads(const QString& temporaryDirectory, const QString& cachesDirectory, const QDateTime& now,
                           bool noOtherInstallerRuns) {
    // This comes first because the loop below can select entries whatever their name.
    if (!isPrivateFolder(temporaryDirectory)) return;
    const QDir directory(temporaryDirectory);
    const QStringList names = entryNamesWithPrefix(temporaryDirectory, QString());
    const QString resumable = ResumeDataStore(cachesDirectory, temporaryDirectory).storedPartialFileName();
    QStringList stale;
    for (const QString& name : names) {
        if (!resumable.isEmpty() && name == resumable) continue;
        const QString path = directory.filePath(name);
        // When noOtherInstallerRuns is true, neither name nor age is looked at. The caller must be
        // sure of it, or a running installer loses its files.
        if (noOtherInstallerRuns || isStaleDownload(path, QLatin1String(downloadPrefix), now) ||
            isStalePartialFile(path, now) || isStaleExtractionFolder(path, now))
            stale.append(name);
    }
    removeEntriesWithoutFollowing(temporaryDirectory, stale);
}

}  // namespace kelpa
