#pragma once

#include <QDateTime>
#include <QDir>
#include <QString>

#include <optional>

namespace kelpa {

inline constexpr qint64 staleDownloadAgeSeconds = 3600;

// Deletes the leftover downloads ("kelpa-download…" entries with the extension "zip") directly
// inside the temporary directory that are more than an hour old or whose age cannot be told.
// Hidden entries and subdirectories are not examined; failures are ignored. A directory is deleted
// with its contents; a symbolic link is deleted itself, never what it points to.
void cleanUpStaleDownloads(const QString& temporaryDirectory = QDir::tempPath(),
                           const QDateTime& now = QDateTime::currentDateTimeUtc());

// The decision for one entry: the name begins with prefix, the extension is exactly "zip", and the
// entry was created more than an hour before now or its attributes cannot be read.
bool isStaleDownload(const QString& path, const QString& prefix,
                     const QDateTime& now = QDateTime::currentDateTimeUtc());

}  // namespace kelpa
