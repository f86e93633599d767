/*
 * Wraps one descriptor of a regular file, closed by whichever object owns it last. Identity, reads
 * and rewinds go through that descriptor, so they stay with the opened file even if its path is
 * renamed or replaced. Reading and rewinding move the shared file offset, although both methods
 * are const.
 */
#include "platform/ReadOnlyFile.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelpa {

Result<ReadOnlyFile> ReadOnlyFile::open(const QString& path) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return failure(posixError(errno, path));
    // From here the object owns fd, so the failure returns below close it through the destructor.
    ReadOnlyFile file(fd, path);
    struct stat info {};
    if (fstat(fd, &info) != 0) return failure(posixError(errno, path));
    // A device or a pipe could block a reader for ever or never end.
    if (!S_ISREG(info.st_mode)) return failure(posixError(EINVAL, path));
    // Reads may block like those of any regular file.
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return failure(posixError(errno, path));
    return file;
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept : m_fd(other.m_fd), m_path(std::move(other.m_path)) {
    // The value -1 marks an object without a descriptor, which keeps the destructor from closing
    // it twice.
    other.m_fd = -1;
}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
    // Without this test, self-assignment would close the descriptor and then lose it.
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = other.m_fd;
        m_path = std::move(other.m_path);
        other.m_fd = -1;
    }
    return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
    if (m_fd >= 0) ::close(m_fd);
}

Result<FileIdentity> ReadOnlyFile::identity() const {
    struct stat info {};
    if (fstat(m_fd, &info) != 0) return failure(posixError(errno, m_path));
    // Times become nanoseconds: 2 s and 5 ns give 2000000005.
    return FileIdentity{static_cast<quint64>(info.st_dev), static_cast<quint64>(info.st_ino),
                        static_cast<qint64>(info.st_size),
                        static_cast<qint64>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                        static_cast<qint64>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec};
}

// Makes one successful read, which may return fewer bytes than asked; 0 for a non-zero size means
// end of file.
Result<qint64> ReadOnlyFile::read(char* buffer, qint64 size) const {
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, static_cast<size_t>(size));
        if (n >= 0) return static_cast<qint64>(n);
        if (errno != EINTR) return failure(posixError(errno, m_path));
    }
}

Result<void> ReadOnlyFile::rewind() const {
    if (lseek(m_fd, 0, SEEK_SET) != 0) return failure(posixError(errno, m_path));
    return {};
}

}  // namespace kelpa
