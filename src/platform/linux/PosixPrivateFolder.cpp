#include "platform/PrivateFolder.h"

#include "platform/linux/Descriptor.h"
#include "platform/linux/TreeRemoval.h"
#include "support/Uuid.h"

#include <QFile>
#include <QList>

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelpa {
namespace {

Failure errorAt(int code, const QString& path) {
    return failure(posixError(code, path));
}

// Nobody but root and the user can rename or replace what is inside such a folder.
bool closedToOthers(const struct stat& info) {
    const bool trustedOwner = info.st_uid == 0 || info.st_uid == geteuid();
    const bool othersMayWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return trustedOwner && (!othersMayWrite || (info.st_mode & S_ISVTX) != 0);
}

enum class Links { refused, followedAbove };

// Walks an absolute path one folder at a time from "/", each opened path-only; with create, a
// missing folder is made and given mode 0700, through its pinned descriptor. With Links::refused a
// link anywhere fails, and every folder above the last must be closed to others. On success the
// descriptor holds the last folder.
Result<void> walk(const QString& path, bool create, Links links, Descriptor& last) {
    const QByteArray native = QFile::encodeName(path);
    if (!native.startsWith('/')) return errorAt(EINVAL, path);
    const QList<QByteArray> parts = native.split('/');
    Descriptor current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid()) return errorAt(errno, path);
    qsizetype remaining = 0;
    for (const QByteArray& part : parts) remaining += part.isEmpty() || part == "." ? 0 : 1;
    for (const QByteArray& part : parts) {
        if (part.isEmpty() || part == ".") continue;
        if (part == "..") return errorAt(EINVAL, path);
        const bool isLast = --remaining == 0;
        const int follow = (links == Links::refused || isLast) ? O_NOFOLLOW : 0;
        const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | follow;
        Descriptor next(::openat(current.get(), part.constData(), flags));
        bool made = false;
        if (!next.valid() && errno == ENOENT && create) {
            made = ::mkdirat(current.get(), part.constData(), 0700) == 0;
            if (!made && errno != EEXIST) return errorAt(errno, path);
            next.reset(::openat(current.get(), part.constData(), flags));
        }
        // A link where a folder was asked for fails here with ENOTDIR or ELOOP.
        if (!next.valid()) return errorAt(errno, path);
        struct stat info {};
        if (::fstat(next.get(), &info) != 0) return errorAt(errno, path);
        if (made && info.st_uid == geteuid()) {
            if (const int error = changeModeOfPinned(next.get(), 0700)) return errorAt(error, path);
        }
        if (!isLast && links == Links::refused && !closedToOthers(info)) return errorAt(EPERM, path);
        current.reset(next.release());
    }
    last.reset(current.release());
    return {};
}

// Whether the folder a descriptor holds is the user's own with mode exactly 0700.
Result<void> checkPrivate(const Descriptor& folder, const QString& path) {
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0) return errorAt(errno, path);
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 07777) != 0700)
        return errorAt(EPERM, path);
    return {};
}

}  // namespace

bool isSuitableTemporaryFolder(const QString& folder) {
    Descriptor last;
    if (!walk(folder, false, Links::refused, last)) return false;
    struct stat info {};
    if (::fstat(last.get(), &info) != 0) return false;
    const bool ownClosed = info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    const bool stickyOfRoot = info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
    return ownClosed || stickyOfRoot;
}

Result<bool> isClosedToOthers(const QString& folder) {
    Descriptor last;
    if (auto walked = walk(folder, false, Links::refused, last); !walked) {
        const int code = walked.error()->code();
        if (code == EPERM || code == EACCES || code == ELOOP) return false;
        // A link where a folder was asked for fails the walk as a file does; only a link is refused.
        struct stat info {};
        if (code == ENOTDIR && ::lstat(QFile::encodeName(folder).constData(), &info) == 0 && S_ISLNK(info.st_mode))
            return false;
        return failure(walked.error());
    }
    struct stat info {};
    if (::fstat(last.get(), &info) != 0) return errorAt(errno, folder);
    return closedToOthers(info);
}

Result<void> ensurePrivateFolder(const QString& path) {
    Descriptor last;
    if (auto walked = walk(path, true, Links::refused, last); !walked) return walked;
    return checkPrivate(last, path);
}

bool isPrivateFolder(const QString& path) {
    Descriptor last;
    return walk(path, false, Links::refused, last) && checkPrivate(last, path);
}

Result<void> makeStateFolder(const QString& path) {
    Descriptor last;
    if (auto walked = walk(path, true, Links::followedAbove, last); !walked) return walked;
    if (const int error = makeOwnPinnedFolderPrivate(last.get())) return errorAt(error, path);
    return {};
}

namespace {

// The folder and the name of a path, as writePrivateFile() splits it.
std::pair<QByteArray, QByteArray> folderAndName(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    const qsizetype slash = native.lastIndexOf('/');
    const QByteArray folderName = slash > 0 ? native.left(slash) : QByteArray(slash == 0 ? "/" : ".");
    return {folderName, native.mid(slash + 1)};
}

bool isUuidText(QByteArrayView text) {
    if (text.size() != 36) return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

}  // namespace

Result<void> writePrivateFile(const QString& path, QByteArrayView bytes) {
    const auto [folderName, name] = folderAndName(path);
    Descriptor folder(::open(folderName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return errorAt(errno, path);
    const QByteArray temporary = "." + name + "." + newUuidString().toLatin1();
    Descriptor file(
        ::openat(folder.get(), temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return errorAt(errno, path);
    int error = ::fchmod(file.get(), 0600) != 0 ? errno : 0;  // the umask may have taken bits away
    for (qsizetype done = 0; !error && done < bytes.size();) {
        const ssize_t n = ::write(file.get(), bytes.data() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno != EINTR) error = errno;
        if (n > 0) done += n;
    }
    if (!error && ::fsync(file.get()) != 0) error = errno;
    file.reset();
    if (!error && ::renameat(folder.get(), temporary.constData(), folder.get(), name.constData()) != 0) error = errno;
    if (error) {
        ::unlinkat(folder.get(), temporary.constData(), 0);
        return errorAt(error, path);
    }
    return {};
}

void removeUnfinishedPrivateFileWrites(const QString& path, std::optional<QDateTime> before) {
    const auto [folderName, name] = folderAndName(path);
    Descriptor folder(::open(folderName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return;
    const QByteArray prefix = "." + name + ".";
    const std::optional<qint64> limit =
        before ? std::optional<qint64>(before->toSecsSinceEpoch()) : std::optional<qint64>();
    // The names are read from the folder's own descriptor (a duplicate, which the listing closes).
    QList<QByteArray> names;
    if (DIR* listing = ::fdopendir(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0))) {
        while (const dirent* entry = ::readdir(listing)) {
            const QByteArrayView entryName(entry->d_name);
            if (entryName.startsWith(prefix) && isUuidText(entryName.sliced(prefix.size())))
                names.append(entryName.toByteArray());
        }
        ::closedir(listing);
    }
    for (const QByteArray& entry : names) {
        struct stat info {};
        if (::fstatat(folder.get(), entry.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(info.st_mode) || info.st_uid != geteuid()) continue;
        if (limit && info.st_mtim.tv_sec >= *limit) continue;
        ::unlinkat(folder.get(), entry.constData(), 0);
    }
}

}  // namespace kelpa
