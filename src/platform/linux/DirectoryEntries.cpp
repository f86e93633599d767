/*
 * Looks up times and owners of entries through statx, lists a folder's names by prefix and removes
 * named entries from it. The lookups describe a link itself, not its target. Failures are quiet: a
 * lookup gives no value or false, a folder that cannot be opened lists as empty, and a failed
 * removal does not stop the next.
 */
#include "platform/DirectoryEntries.h"

#include "platform/linux/TreeRemoval.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelpa {
namespace {

QDateTime fromTimestamp(const struct statx_timestamp& t) {
    // Nanoseconds are cut to whole milliseconds: 5 s and 1999999 ns give 5001 ms.
    return QDateTime::fromMSecsSinceEpoch(t.tv_sec * 1000 + t.tv_nsec / 1000000, Qt::UTC);
}

std::optional<struct statx> statEntry(const QString& path, unsigned mask) {
    struct statx st {};
    const QByteArray native = QFile::encodeName(path);
    if (statx(AT_FDCWD, native.constData(), AT_SYMLINK_NOFOLLOW, mask, &st) != 0) return std::nullopt;
    return st;
}

}  // namespace

std::optional<QDateTime> entryCreationTime(const QString& path) {
    const auto st = statEntry(path, STATX_BTIME | STATX_MTIME);
    if (!st) return std::nullopt;
    // stx_mask tells which fields were really filled in; where the file system keeps no creation
    // time, the modification time stands in.
    if (st->stx_mask & STATX_BTIME) return fromTimestamp(st->stx_btime);
    if (st->stx_mask & STATX_MTIME) return fromTimestamp(st->stx_mtime);
    return std::nullopt;
}

std::optional<QDateTime> entryModificationTime(const QString& path) {
    const auto st = statEntry(path, STATX_MTIME);
    if (!st || !(st->stx_mask & STATX_MTIME)) return std::nullopt;
    return fromTimestamp(st->stx_mtime);
}

bool isOwnEntry(const QString& path) {
    const auto st = statEntry(path, STATX_UID);
    return st && (st->stx_mask & STATX_UID) && st->stx_uid == geteuid();
}

QStringList entryNamesWithPrefix(const QString& directory, const QString& prefix) {
    QStringList names;
    const QByteArray nativeDirectory = QFile::encodeName(directory);
    const QByteArray nativePrefix = QFile::encodeName(prefix);
    DIR* dir = opendir(nativeDirectory.constData());
    if (!dir) return names;
    while (const dirent* entry = readdir(dir)) {
        const QByteArrayView name(entry->d_name);
        // The dot entries are excluded by name because an empty prefix, or ".", would match them.
        if (name == "." || name == ".." || !name.startsWith(nativePrefix)) continue;
        names.append(QFile::decodeName(entry->d_name));
    }
    closedir(dir);
    return names;
}

void removeEntriesWithoutFollowing(const QString& directory, const QStringList& names) {
    if (names.isEmpty()) return;
    const QByteArray nativeDirectory = QFile::encodeName(directory);
    // Names are resolved against this descriptor, so renaming the folder midway does not redirect
    // the removal.
    const int fd = open(nativeDirectory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    for (const QString& name : names) (void)removeEntryWithoutFollowing(fd, QFile::encodeName(name).constData());
    close(fd);
}

}  // namespace kelpa
