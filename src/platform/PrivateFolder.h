#pragma once

#include "support/Result.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QDir>
#include <QStandardPaths>
#include <QString>

#include <optional>

namespace kelpa {

// Folders and files that only the installer's user can reach, made and checked through descriptors
// that never follow a link, with modes that do not depend on the umask. Every failure is the
// system's error (POSIX domain) naming the path. Blocks; any thread.

// Whether a temporary folder may hold the installer's private folder: it is the user's own and
// closed to others, or sticky and root's (as "/tmp" is), and every folder above it belongs to root
// or the user and is closed to others or sticky. No other user can then rename anything on the way
// to the private folder, so a path checked once keeps naming the same folder.
bool isSuitableTemporaryFolder(const QString& folder);

// Whether no other user can rename or replace anything inside the folder at an absolute path, or on
// the way to it: no link on the path, and the folder and every folder above it belong to root or the
// user and are closed to others or sticky. Then an entry made there keeps its name until this user
// or root changes it. False also when the path cannot be searched; fails with the system's error
// when the folder is missing, is not a folder, or cannot be looked at for another reason (EIO).
Result<bool> isClosedToOthers(const QString& folder);

// Checks the private folder at an absolute path, creating it (and missing folders above it) mode
// 0700 when it is missing: no link anywhere on the path, every folder above it as for a temporary
// folder, and the folder itself a real folder of the user's own with mode exactly 0700. Any other
// folder fails the check and is never used. Called before every use of the folder.
Result<void> ensurePrivateFolder(const QString& path);

// Makes a folder of per-user state (and missing folders above it) mode 0700 whatever the umask; an
// existing one of the user's own is given mode 0700. Folders above it may be links (a home folder
// set up so); the folder itself must not be one.
Result<void> makeStateFolder(const QString& path);

// Replaces a file of per-user state with the bytes, mode 0600 whatever the umask: a new file beside
// it, ".NAME.{UUID}", is written in full and then renamed over it, so a reader sees the old content
// or the new one.
Result<void> writePrivateFile(const QString& path, QByteArrayView bytes);

// Removes the new files that writes of the state file at path left beside it when they were stopped
// part-way (".NAME.{UUID}", this user's regular files), through the folder's descriptor, never
// following a link. Only those last changed before `before`, when given: a write running now may
// own a young one. Failures are ignored.
void removeUnfinishedPrivateFileWrites(const QString& path, std::optional<QDateTime> before = std::nullopt);

// The one place that decides where the installer keeps its partial file, archives and extraction
// folders: the folder "kelpa-installer-{user id}" in the temporary folder when that folder is
// suitable and the private folder there is missing or passes the check; otherwise
// "kelpa-installer/work" in the user's caches folder. Creates nothing; ensurePrivateFolder() does
// that at the first use. The download and the installation take what it gives.
QString installerWorkFolder(
    const QString& temporaryDirectory = QDir::tempPath(),
    const QString& cachesDirectory = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation));

// Whether a private folder exists at path and passes the check, without creating anything.
bool isPrivateFolder(const QString& path);

// The installer's private work folder, decided each time it is used rather than once: another user
// may make "kelpa-installer-{user id}" in the temporary folder at any moment, and from then on the
// caches folder's work folder takes its place. A fixed folder (tests, tools) is only checked. A
// value; any thread.
class WorkFolder {
public:
    // The product's: chosen from the temporary and caches folders of the moment of each use.
    WorkFolder() = default;
    // Chosen from these two folders.
    WorkFolder(QString temporaryDirectory, QString cachesDirectory);
    // Exactly this folder.
    WorkFolder(QString fixedFolder);  // NOLINT: a folder's path stands for that folder

    // Where the folder is now (installerWorkFolder()), without creating anything: for reading and
    // removing what is there.
    QString path() const;
    // The folder to write into now, made and checked (ensurePrivateFolder()): the temporary
    // folder's candidate when that folder is suitable and the candidate passes the check, else the
    // caches folder's work folder when that passes. Fails with the last check's error.
    Result<QString> use() const;

private:
    QString m_fixed;
    QString m_temporary;  // empty: QDir::tempPath() at each use
    QString m_caches;     // empty: the user's caches folder at each use
};

}  // namespace kelpa
