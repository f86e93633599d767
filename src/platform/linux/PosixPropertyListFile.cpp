/*
 * Loads a property list file in one bounded read and passes the bytes to the parser, checking type
 * and size on the opened descriptor rather than the path, so replacing the path meanwhile changes
 * nothing.
 */
#include "platform/PropertyListFile.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kelpa {
namespace {

ErrorPtr notAPropertyList(const QString& path, const char* why) {
    return std::make_shared<PropertyListError>(QLatin1Char('\'') + path + QStringLiteral("' ") + QLatin1String(why));
}

}  // namespace

Result<QVariant> readPropertyListFile(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    // O_NONBLOCK keeps the open from waiting when the path names a pipe without a writer; the
    // S_ISREG check below then refuses it.
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return failure(posixError(errno, path));
    // Closes the descriptor on each return below, after the returned failure has already taken its
    // errno.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat info {};
    if (::fstat(fd, &info) != 0) return failure(posixError(errno, path));
    if (!S_ISREG(info.st_mode)) return failure(notAPropertyList(path, "is not a regular file"));
    if (info.st_size > maximumPropertyListBytes) return failure(notAPropertyList(path, "is too long"));

    // The size may change while it is read: read at most one byte past the bound, whatever it was.
    QByteArray bytes(maximumPropertyListBytes + 1, Qt::Uninitialized);
    qsizetype held = 0;
    while (held < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + held, static_cast<size_t>(bytes.size() - held));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure(posixError(errno, path));
        if (n == 0) break;
        held += n;
    }
    // The spare byte decides: held reaches the bound plus one only for a longer file, so one of
    // exactly the bound passes.
    if (held > maximumPropertyListBytes) return failure(notAPropertyList(path, "is too long"));
    bytes.truncate(held);
    return parsePropertyList(bytes);
}

}  // namespace kelpa
