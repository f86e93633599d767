#pragma once

#include "platform/FileIdentity.h"
#include "support/Result.h"

#include <QString>

namespace kelpa {

// A regular file open for reading, opened without following a symbolic link and never inherited by
// a child unless handed to it on purpose. Everything read through it comes from the one file it was
// opened on, whatever happens to the name afterwards. Move-only; any thread.
class ReadOnlyFile {
public:
    // Fails with the system's error (POSIX domain) naming the path, also when the path is a link
    // (ELOOP) or anything but a regular file (EINVAL; opening one never waits for a writer).
    static Result<ReadOnlyFile> open(const QString& path);

    ReadOnlyFile(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile();

    // The identity of the open file as it is now.
    Result<FileIdentity> identity() const;
    // Reads up to size bytes at the read position; 0 at the end.
    Result<qint64> read(char* buffer, qint64 size) const;
    // Moves the read position back to the first byte.
    Result<void> rewind() const;
    // The system's descriptor, for readers and child processes that take one.
    int descriptor() const { return m_fd; }
    const QString& path() const { return m_path; }

private:
    ReadOnlyFile(int fd, QString path) : m_fd(fd), m_path(std::move(path)) {}
    int m_fd = -1;
    QString m_path;
};

}  // namespace kelpa
