#include "platform/FileTree.h"

#include "platform/linux/Descriptor.h"
#include "platform/linux/TreeRemoval.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelpa {
namespace {

QByteArray encoded(const QString& path) {
    return QFile::encodeName(path);
}
QString decoded(const char* name) {
    return QFile::decodeName(name);
}

using Fd = Descriptor;

// Reads a directory from an open descriptor, which it takes over.
class DirectoryReader {
public:
    // An invalid descriptor leaves errno as the call that failed to give one set it.
    explicit DirectoryReader(int fd) : m_dir(fd >= 0 ? fdopendir(fd) : nullptr) {
        if (!m_dir && fd >= 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
        }
    }
    ~DirectoryReader() {
        if (m_dir) closedir(m_dir);
    }
    DirectoryReader(const DirectoryReader&) = delete;
    DirectoryReader& operator=(const DirectoryReader&) = delete;
    bool valid() const { return m_dir != nullptr; }
    int fd() const { return dirfd(m_dir); }

    // The next entry other than "." and "..", or null at the end (errno tells an error from the end).
    dirent* next() {
        for (;;) {
            errno = 0;
            dirent* entry = readdir(m_dir);
            if (!entry) return nullptr;
            const char* n = entry->d_name;
            if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
            return entry;
        }
    }

private:
    DIR* m_dir;
};

EntryKind kindOfMode(mode_t mode) {
    if (S_ISDIR(mode)) return EntryKind::directory;
    if (S_ISLNK(mode)) return EntryKind::symbolicLink;
    if (S_ISREG(mode)) return EntryKind::regularFile;
    return EntryKind::other;
}

Failure errorAt(int code, const QString& base, const char* name = nullptr) {
    return failure(posixError(code, name ? base + QLatin1Char('/') + decoded(name) : base));
}

// Copies the bytes of one open file to another; the kernel moves them where it can.
bool copyBytes(int from, int to, off_t size) {
    off_t left = size;
    bool kernelCopy = true;
    while (kernelCopy && left > 0) {
        const ssize_t n = copy_file_range(from, nullptr, to, nullptr, static_cast<size_t>(left), 0);
        if (n > 0) {
            left -= n;
            continue;
        }
        if (n == 0) break;  // the file shrank; what was there is copied
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
            kernelCopy = false;
            break;
        }
        return false;
    }
    if (kernelCopy) return true;
    static constexpr size_t bufferSize = 128 * 1024;
    std::string buffer(bufferSize, '\0');
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), bufferSize);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += w;
        }
    }
}

// Copies the contents of one open directory, whose descriptor it takes over, into another, depth
// first. The path is for messages only.
Result<void> copyContents(int sourceFd, int destinationDir, const QString& sourcePath) {
    DirectoryReader reader(sourceFd);
    if (!reader.valid()) return errorAt(errno, sourcePath);
    const int sourceDir = reader.fd();
    while (dirent* entry = reader.next()) {
        const char* name = entry->d_name;
        struct stat info {};
        if (fstatat(sourceDir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errorAt(errno, sourcePath, name);
        const mode_t permissions = installedModes(info.st_mode, InstalledBy::thisProcess);
        switch (kindOfMode(info.st_mode)) {
        case EntryKind::directory: {
            // Written with full owner rights first, so a folder without write permission still fills.
            if (mkdirat(destinationDir, name, 0700) != 0) return errorAt(errno, sourcePath, name);
            Fd from(openat(sourceDir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!from.valid()) return errorAt(errno, sourcePath, name);
            Fd to(openat(destinationDir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!to.valid()) return errorAt(errno, sourcePath, name);
            auto inner = copyContents(from.release(), to.get(), sourcePath + QLatin1Char('/') + decoded(name));
            if (!inner) return inner;
            if (fchmod(to.get(), permissions) != 0) return errorAt(errno, sourcePath, name);
            break;
        }
        case EntryKind::symbolicLink: {
            std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
            const ssize_t length = readlinkat(sourceDir, name, target.data(), target.size());
            if (length < 0) return errorAt(errno, sourcePath, name);
            if (static_cast<size_t>(length) >= target.size()) return errorAt(ENAMETOOLONG, sourcePath, name);
            target.resize(static_cast<size_t>(length));
            if (symlinkat(target.c_str(), destinationDir, name) != 0) return errorAt(errno, sourcePath, name);
            break;
        }
        case EntryKind::regularFile: {
            Fd from(openat(sourceDir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!from.valid()) return errorAt(errno, sourcePath, name);
            Fd to(openat(destinationDir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!to.valid()) return errorAt(errno, sourcePath, name);
            if (!copyBytes(from.get(), to.get(), info.st_size)) return errorAt(errno, sourcePath, name);
            if (fchmod(to.get(), permissions) != 0) return errorAt(errno, sourcePath, name);
            if (::close(to.release()) != 0) return errorAt(errno, sourcePath, name);
            break;
        }
        case EntryKind::other:
            // Devices, pipes and sockets have no place in an application bundle.
            break;
        }
    }
    if (errno != 0) return errorAt(errno, sourcePath);
    return {};
}

// Applies installedModes() to the contents of an open directory, whose descriptor it takes over.
// A folder gets full owner rights while it is worked on, so one without them can still be entered.
Result<void> restrictContents(int fd, InstalledBy who, const QString& path) {
    DirectoryReader reader(fd);
    if (!reader.valid()) return errorAt(errno, path);
    const int dir = reader.fd();
    while (dirent* entry = reader.next()) {
        const char* name = entry->d_name;
        struct stat info {};
        if (fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errorAt(errno, path, name);
        const auto wanted = static_cast<mode_t>(installedModes(info.st_mode, who));
        if (S_ISDIR(info.st_mode)) {
            if ((info.st_mode & 07777) != (wanted | 0700) &&
                fchmodat(dir, name, wanted | 0700, AT_SYMLINK_NOFOLLOW) != 0) {
                return errorAt(errno, path, name);
            }
            Fd inner(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!inner.valid()) return errorAt(errno, path, name);
            auto done =
                restrictContents(fcntl(inner.get(), F_DUPFD_CLOEXEC, 0), who, path + QLatin1Char('/') + decoded(name));
            if (!done) return done;
            if ((wanted & 0700) != 0700 && fchmod(inner.get(), wanted) != 0) return errorAt(errno, path, name);
        } else if (S_ISREG(info.st_mode) && (info.st_mode & 07777) != wanted) {
            // Never follows: a link swapped in here would be refused, not changed through.
            if (fchmodat(dir, name, wanted, AT_SYMLINK_NOFOLLOW) != 0) return errorAt(errno, path, name);
        }
    }
    if (errno != 0) return errorAt(errno, path);
    return {};
}

// Sets the mode of the entry name inside dir and reads it back.
Result<void> setMode(int dir, const char* name, mode_t wanted, const QString& path) {
    if (fchmodat(dir, name, wanted, AT_SYMLINK_NOFOLLOW) != 0) return errorAt(errno, path, name);
    struct stat info {};
    if (fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errorAt(errno, path, name);
    if ((info.st_mode & 07777) != wanted) return errorAt(EIO, path, name);
    return {};
}

// The same for an entry whose mode was just read as current: one the tool already gave the wanted
// mode is left as it is, so a large tree costs one look at each entry.
Result<void> setMode(int dir, const char* name, const struct stat& current, mode_t wanted, const QString& path) {
    if ((current.st_mode & 07777) == wanted) return {};
    return setMode(dir, name, wanted, path);
}

// Applies the archive's modes to the contents of an open directory, whose descriptor it takes
// over; relative is its path among the modes. A folder gets full owner rights while it is worked
// on, so one without them can still be entered, and its own mode once it is done.
Result<void> applyContents(int fd, const QByteArray& relative, const EntryModes& modes, InstalledBy who,
                           const QString& path) {
    DirectoryReader reader(fd);
    if (!reader.valid()) return errorAt(errno, path);
    const int dir = reader.fd();
    while (dirent* entry = reader.next()) {
        const char* name = entry->d_name;
        struct stat info {};
        if (fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errorAt(errno, path, name);
        if (S_ISLNK(info.st_mode)) continue;
        const QByteArray inner = relative + '/' + name;
        const auto given = modes.find(inner);
        if (S_ISDIR(info.st_mode)) {
            const auto wanted = static_cast<mode_t>(installedModes(given.value_or(0755), who));
            if (auto opened = setMode(dir, name, info, wanted | 0700, path); !opened) return opened;
            Fd folder(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!folder.valid()) return errorAt(errno, path, name);
            auto done = applyContents(folder.release(), inner, modes, who, path + QLatin1Char('/') + decoded(name));
            if (!done) return done;
            if ((wanted & 0700) != 0700) {
                if (auto closed = setMode(dir, name, wanted, path); !closed) return closed;
            }
        } else if (S_ISREG(info.st_mode)) {
            const auto wanted = static_cast<mode_t>(installedModes(given.value_or(info.st_mode), who));
            if (auto set = setMode(dir, name, info, wanted, path); !set) return set;
        }
    }
    if (errno != 0) return errorAt(errno, path);
    return {};
}

// A failed look into a tree: false where the rights are missing, the system's error otherwise.
Result<bool> refusedOrError(int code, const QString& path) {
    if (code == EACCES || code == EPERM) return false;
    return failure(posixError(code, path));
}

// Whether the entry name inside the open directory dir (described by dirInfo, at path) could be
// removed by this process, everything inside it included.
Result<bool> removable(int dir, const struct stat& dirInfo, const char* name, const QString& path) {
    const QString entryPath = path + QLatin1Char('/') + decoded(name);
    struct stat info {};
    if (fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;
        return refusedOrError(errno, entryPath);
    }
    const uid_t self = geteuid();
    // In a sticky folder only the entry's owner and the folder's may remove it.
    if ((dirInfo.st_mode & S_ISVTX) && info.st_uid != self && dirInfo.st_uid != self) return false;
    if (!S_ISDIR(info.st_mode)) return true;
    const bool own = info.st_uid == self;
    const auto allowed = [&](int rights) -> Result<bool> {
        if (faccessat(dir, name, rights, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) return true;
        return refusedOrError(errno, entryPath);
    };
    auto changeable = allowed(R_OK | W_OK | X_OK);
    if (!changeable) return changeable;
    // One's own folder: the removal gives the owner's rights back. Without reading or searching it now
    // its contents cannot be looked at; a folder of one's own holds one's own entries.
    if (own && !*changeable) {
        auto readable = allowed(R_OK | X_OK);
        if (!readable) return readable;
        if (!*readable) return true;
    }
    DirectoryReader reader(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!reader.valid()) return refusedOrError(errno, entryPath);
    while (dirent* entry = reader.next()) {
        // Another's folder that this process cannot change can go only when it is empty.
        if (!own && !*changeable) return false;
        auto inner = removable(reader.fd(), info, entry->d_name, entryPath);
        if (!inner || !*inner) return inner;
    }
    if (errno != 0) return refusedOrError(errno, entryPath);
    return true;
}

class PosixFileTree final : public FileTree {
public:
    Result<void> createPrivateDirectory(const QString& path) override {
        const QByteArray bytes = encoded(path);
        // Missing parents first, each with the default mode.
        for (qsizetype slash = bytes.indexOf('/', 1); slash > 0; slash = bytes.indexOf('/', slash + 1)) {
            const QByteArray parent = bytes.left(slash);
            if (mkdir(parent.constData(), 0777) != 0 && errno != EEXIST) return failure(posixError(errno, path));
        }
        if (mkdir(bytes.constData(), 0700) != 0) return failure(posixError(errno, path));
        // The creation mode passed through the umask; make it exactly owner-only. The folder is
        // pinned first, so the mode goes to the one made here, never through a link put in its place.
        Fd pinned(open(bytes.constData(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
        if (!pinned.valid()) return failure(posixError(errno, path));
        if (const int error = makeOwnPinnedFolderPrivate(pinned.get())) return failure(posixError(error, path));
        return {};
    }

    Result<void> createPrivateSubdirectory(const QString& parent, const QString& name) override {
        const QString path = parent + QLatin1Char('/') + name;
        Fd dir(open(encoded(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir.valid()) return failure(posixError(errno, parent));
        const QByteArray bytes = encoded(name);
        if (mkdirat(dir.get(), bytes.constData(), 0700) != 0) return failure(posixError(errno, path));
        // The creation mode passed through the umask; make it exactly owner-only. Pinned without
        // read rights needed, and only the folder made here: in a folder others can write, the name
        // may hold another user's folder by now.
        Fd made(openat(dir.get(), bytes.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made.valid()) return failure(posixError(errno, path));
        if (const int error = makeOwnPinnedFolderPrivate(made.get())) return failure(posixError(error, path));
        return {};
    }

    Result<std::vector<DirectoryEntry>> list(const QString& path) override {
        DirectoryReader reader(open(encoded(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!reader.valid()) return failure(posixError(errno, path));
        std::vector<DirectoryEntry> entries;
        while (dirent* entry = reader.next()) {
            EntryKind kind = EntryKind::other;
            switch (entry->d_type) {
            case DT_DIR: kind = EntryKind::directory; break;
            case DT_LNK: kind = EntryKind::symbolicLink; break;
            case DT_REG: kind = EntryKind::regularFile; break;
            case DT_UNKNOWN: {
                struct stat info {};
                if (fstatat(reader.fd(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0)
                    kind = kindOfMode(info.st_mode);
                break;
            }
            default: break;
            }
            entries.push_back({decoded(entry->d_name), kind});
        }
        if (errno != 0) return failure(posixError(errno, path));
        return entries;
    }

    std::optional<EntryKind> kind(const QString& path) override {
        struct stat info {};
        if (lstat(encoded(path).constData(), &info) != 0) return std::nullopt;
        return kindOfMode(info.st_mode);
    }

    Result<void> copyTree(const QString& source, const QString& destination) override {
        Fd from(open(encoded(source).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!from.valid()) return failure(posixError(errno, source));
        struct stat info {};
        if (fstat(from.get(), &info) != 0) return failure(posixError(errno, source));
        if (mkdir(encoded(destination).constData(), 0700) != 0) return failure(posixError(errno, destination));
        Fd to(open(encoded(destination).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!to.valid()) return failure(posixError(errno, destination));
        // In a folder others can write, the name may hold someone else's folder by now: copy only into
        // the one made here.
        struct stat made {};
        if (fstat(to.get(), &made) != 0) return failure(posixError(errno, destination));
        if (made.st_uid != geteuid()) return failure(posixError(EPERM, destination));
        auto copied = copyContents(from.release(), to.get(), source);
        if (!copied) return copied;
        if (fchmod(to.get(), installedModes(info.st_mode, InstalledBy::thisProcess)) != 0) {
            return failure(posixError(errno, destination));
        }
        return {};
    }

    Result<void> restrictModes(const QString& path, InstalledBy who) override {
        Fd root(open(encoded(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!root.valid()) return failure(posixError(errno, path));
        struct stat info {};
        if (fstat(root.get(), &info) != 0) return failure(posixError(errno, path));
        const auto wanted = static_cast<mode_t>(installedModes(info.st_mode, who));
        if (fchmod(root.get(), wanted | 0700) != 0) return failure(posixError(errno, path));
        auto done = restrictContents(fcntl(root.get(), F_DUPFD_CLOEXEC, 0), who, path);
        if (!done) return done;
        if (fchmod(root.get(), wanted) != 0) return failure(posixError(errno, path));
        return {};
    }

    Result<void> applyModes(const QString& path, const QByteArray& name, const EntryModes& modes,
                            InstalledBy who) override {
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        const QString parent = slash > 0 ? path.left(slash) : QStringLiteral("/");
        Fd dir(open(encoded(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir.valid()) return failure(posixError(errno, parent));
        const QByteArray entry = encoded(path.mid(slash + 1));
        struct stat info {};
        if (fstatat(dir.get(), entry.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return failure(posixError(errno, path));
        }
        if (!S_ISDIR(info.st_mode)) return failure(posixError(ENOTDIR, path));
        const auto wanted = static_cast<mode_t>(installedModes(modes.find(name).value_or(0755), who));
        if (auto opened = setMode(dir.get(), entry.constData(), wanted | 0700, parent); !opened) return opened;
        Fd root(openat(dir.get(), entry.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!root.valid()) return failure(posixError(errno, path));
        if (auto done = applyContents(root.release(), name, modes, who, path); !done) return done;
        if ((wanted & 0700) != 0700) return setMode(dir.get(), entry.constData(), wanted, parent);
        return {};
    }

    Result<bool> canRemoveTree(const QString& path) override {
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        const QString parent = slash > 0 ? path.left(slash) : QStringLiteral("/");
        Fd dir(open(encoded(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir.valid()) return refusedOrError(errno, parent);
        struct stat info {};
        if (fstat(dir.get(), &info) != 0) return refusedOrError(errno, parent);
        return removable(dir.get(), info, encoded(path.mid(slash + 1)).constData(), parent);
    }

    Result<void> rename(const QString& from, const QString& to) override {
        if (::rename(encoded(from).constData(), encoded(to).constData()) != 0) return failure(posixError(errno, from));
        return {};
    }

    Result<void> exchange(const QString& first, const QString& second) override {
        if (renameat2(AT_FDCWD, encoded(first).constData(), AT_FDCWD, encoded(second).constData(), RENAME_EXCHANGE) ==
            0) {
            return {};
        }
        // The file system cannot swap in one step (or the kernel knows no such rename).
        const int error = errno == EINVAL || errno == ENOSYS ? EOPNOTSUPP : errno;
        return failure(posixError(error, second));
    }

    Result<void> removeTree(const QString& path) override {
        if (const int error = removeEntryWithoutFollowing(AT_FDCWD, encoded(path).constData())) {
            return failure(posixError(error, path));
        }
        return {};
    }
};

}  // namespace

std::shared_ptr<FileTree> systemFileTree() {
    return std::make_shared<PosixFileTree>();
}

unsigned installedModes(unsigned mode, InstalledBy who) {
    const bool administrator = who == InstalledBy::administrator || geteuid() == 0;
    return mode & (administrator ? 0755u : 0777u);
}

bool isPermissionError(const ErrorPtr& error) {
    return error && error->domain() == QLatin1String(ErrorDomain::posix) &&
           (error->code() == EACCES || error->code() == EPERM);
}

bool isMissingFolderError(const ErrorPtr& error) {
    return error && error->domain() == QLatin1String(ErrorDomain::posix) &&
           (error->code() == ENOENT || error->code() == ENOTDIR);
}

}  // namespace kelpa
