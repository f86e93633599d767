/*
 * Holds a partly downloaded file open and takes an exclusive flock on it, so a later run can cut
 * it back and continue it. create() or openExisting() gives a PartialFile that owns the
 * descriptor; writes go to the current position or to a given offset, and closing drops the lock.
 * isInUse() probes that lock from outside, and moveWithoutReplacing() works on paths alone.
 */
#include "platform/PartialFile.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace kelpa {
namespace {

Failure systemFailure(int error, const char* context) {
    return failure(posixError(error, QString::fromLatin1(context)));
}

// Takes the advisory lock without waiting; false when another open file description holds it.
bool lockExclusively(int fd) {
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

PartialFile::PartialFile(int descriptor) : m_fd(descriptor) {}

PartialFile::PartialFile(PartialFile&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
    if (this != &other) {
        // Closing the file held so far drops its lock; on self-assignment it would close the very
        // descriptor being kept.
        close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

PartialFile::~PartialFile() {
    close();
}

Result<PartialFile> PartialFile::create(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return systemFailure(errno, "Cannot create the download file");
    PartialFile file(fd);
    // The umask may have taken the owner's bits too, and the next run reopens the file to continue it.
    if (::fchmod(fd, 0600) != 0) return systemFailure(errno, "Cannot create the download file");
    lockExclusively(fd);  // a file made just now is held by nobody else
    return file;
}

Result<PartialFile> PartialFile::openExisting(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    // O_NONBLOCK keeps the open from waiting on a special file before its type is checked; it is
    // cleared once the file is accepted.
    const int fd = ::open(native.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return systemFailure(errno, "Cannot open the stopped download");
    PartialFile file(fd);
    // Checked on the open descriptor, so the answer is about the file that will be written.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return systemFailure(errno, "Cannot read the stopped download's attributes");
    if (!S_ISREG(st.st_mode)) return systemFailure(EINVAL, "The stopped download is not a regular file");
    if (st.st_uid != ::geteuid()) return systemFailure(EPERM, "The stopped download belongs to another user");
    if (!lockExclusively(fd)) return systemFailure(EBUSY, "The stopped download is in use");
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

// Opens the file anew, because a flock belongs to the open file description: a PartialFile in this
// same process counts as in use too. A file that cannot be opened counts as free.
bool PartialFile::isInUse(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = !lockExclusively(fd);
    ::close(fd);  // releases the lock taken just now, if any
    return held;
}

qint64 PartialFile::size() const {
    struct stat st {};
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0) return -1;
    return st.st_size;
}

Result<void> PartialFile::truncate(qint64 length) {
    if (::ftruncate(m_fd, length) != 0) return systemFailure(errno, "Cannot cut the download file");
    // ftruncate leaves the position alone: after 1000 bytes cut to 600, the next write() would
    // land at 1000 and leave 400 zero bytes between.
    if (::lseek(m_fd, length, SEEK_SET) < 0) return systemFailure(errno, "Cannot seek in the download file");
    return {};
}

Result<void> PartialFile::write(QByteArrayView bytes) {
    const char* data = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(m_fd, data, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return systemFailure(errno, "Cannot write the download file");
        }
        data += n;
        left -= n;
    }
    return {};
}

// Leaves the position used by write() unchanged. If only 4 of 10 bytes at offset 100 are taken,
// the next call writes 6 at 104.
Result<void> PartialFile::writeAt(qint64 offset, QByteArrayView bytes) {
    const char* data = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::pwrite(m_fd, data, static_cast<size_t>(left), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return systemFailure(errno, "Cannot write the download file");
        }
        data += n;
        left -= n;
        offset += n;
    }
    return {};
}

// May return fewer bytes than asked for, 0 at the end of the file, or -1 with errno set.
qint64 PartialFile::readAt(qint64 offset, char* buffer, qint64 size) const {
    for (;;) {
        const ssize_t n = ::pread(m_fd, buffer, static_cast<size_t>(size), offset);
        if (n >= 0 || errno != EINTR) return n;
    }
}

std::optional<FileIdentity> PartialFile::identity() const {
    return fileIdentityOf(m_fd);
}

void PartialFile::close() {
    // m_fd becomes -1 here, so closing again, as the destructor does, has no effect.
    if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
}

Result<void> moveWithoutReplacing(const QString& from, const QString& to) {
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    // An existing target gives EEXIST, which is returned at once; only EINVAL and ENOSYS lead on
    // to the link, after which the source name is removed.
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return systemFailure(errno, "Cannot move the download into place");
    // A file system without the no-replace flag: a hard link fails on an existing target too.
    if (::link(source.constData(), target.constData()) != 0)
        return systemFailure(errno, "Cannot move the download into place");
    ::unlink(source.constData());
    return {};
}

}  // namespace kelpa
