/*
 * Tells how many bytes an ordinary user can still write to the file system holding a path, as a
 * signed 64-bit count that stops at its maximum instead of wrapping.
 */
#include "platform/FileSystemSpace.h"

#include <QFile>

#include <cerrno>
#include <limits>

#include <sys/statvfs.h>

namespace kelpa {
namespace {

// statvfs(3): the blocks available to an unprivileged user (f_bavail), not those kept for root.
class StatvfsFileSystemSpace final : public FileSystemSpace {
public:
    Result<FileSystemAttributes> attributesOfFileSystem(const QString& path) const override {
        struct statvfs info {};
        if (statvfs(QFile::encodeName(path).constData(), &info) != 0) {
            return failure(posixError(errno, path));
        }
        // f_bavail counts units of f_frsize; f_bsize stands in when that is zero.
        const auto blockSize = static_cast<unsigned long long>(info.f_frsize ? info.f_frsize : info.f_bsize);
        const auto blocks = static_cast<unsigned long long>(info.f_bavail);
        constexpr auto largest = static_cast<unsigned long long>(std::numeric_limits<qint64>::max());
        // Dividing first avoids an overflowing product: with 4096-byte units, more than
        // 2251799813685247 blocks give the maximum.
        if (blockSize != 0 && blocks > largest / blockSize)
            return FileSystemAttributes{std::numeric_limits<qint64>::max()};
        return FileSystemAttributes{static_cast<qint64>(blocks * blockSize)};
    }
};

}  // namespace

std::shared_ptr<FileSystemSpace> systemFileSystemSpace() {
    return std::make_shared<StatvfsFileSystemSpace>();
}

}  // namespace kelpa
