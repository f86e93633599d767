#pragma once

#include "support/Result.h"

#include <QString>

#include <memory>
#include <optional>

namespace kelpa {

// What the system says about one file system.
struct FileSystemAttributes {
    // Bytes the user may still write; none when the system gives no figure.
    std::optional<qint64> freeBytes;
};

// Asks for the attributes of the file system that holds a path. Blocks briefly; any thread.
class FileSystemSpace {
public:
    virtual ~FileSystemSpace() = default;
    // Fails with the system's error (POSIX domain) when the file system cannot be asked.
    virtual Result<FileSystemAttributes> attributesOfFileSystem(const QString& path) const = 0;
};

std::shared_ptr<FileSystemSpace> systemFileSystemSpace();

}  // namespace kelpa
