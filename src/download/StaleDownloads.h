#pragma once

#include "platform/PrivateFolder.h"

#include <QDateTime>
#include <QDir>
#include <QStandardPaths>
#include <QString>

#include <optional>

namespace kelpa {

inline constexpr qint64 staleDownloadAgeSeconds = 3600;

// Deletes the leftovers of earlier runs directly inside the installer's private folder, which only
// this user's installers write. When no other installer of the user runs (this one holds the
// instance lock), every entry is a leftover except the partial file that the resume data stored in
// the caches folder names, which a later start continues. Otherwise an installer running now may
// own what is young, and only these go:
// - downloads ("kelpa-download…" entries with the extension "zip") created more than an hour ago or
//   whose age cannot be told;
// - partial files "kelpa-partial-{UUID}" not written for more than an hour (a running transfer writes
//   at least once a minute or fails) or whose age cannot be told, except the resumable one;
// - extraction folders "kelpa-extract-…" created more than an hour ago or whose age cannot be told.
// Subdirectories are not examined; a folder that fails the private-folder check is not touched;
// the resume data itself is never touched; failures are ignored. A directory is deleted with its
// contents; a symbolic link is deleted itself, never what it points to.
void cleanUpStaleDownloads(
    const QString& temporaryDirectory = installerWorkFolder(),
    const QString& cachesDirectory = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation),
    const QDateTime& now = QDateTime::currentDateTimeUtc(), bool noOtherInstallerRuns = false);

// Deletes what installers of earlier versions, which worked directly in the temporary folder, left
// there: this user's own downloads, partial files and extraction folders by the same one-hour rules
// (such an installer may still run, and holds no lock). Another user's entries are never touched.
void cleanUpEarlierVersionLeftovers(const QString& temporaryDirectory = QDir::tempPath(),
                                    const QDateTime& now = QDateTime::currentDateTimeUtc());

// The decision for one entry: the name begins with prefix, the extension is exactly "zip", and the
// entry was created more than an hour before now or its attributes cannot be read.
bool isStaleDownload(const QString& path, const QString& prefix,
                     const QDateTime& now = QDateTime::currentDateTimeUtc());

// The decision for one partial file that no stored resume data names: a partial file's name, and
// last written more than an hour before now or its attributes cannot be read.
bool isStalePartialFile(const QString& path, const QDateTime& now = QDateTime::currentDateTimeUtc());

// The decision for one extraction folder: the name begins with "kelpa-extract-", and it was created
// more than an hour before now or its attributes cannot be read.
bool isStaleExtractionFolder(const QString& path, const QDateTime& now = QDateTime::currentDateTimeUtc());

}  // namespace kelpa
