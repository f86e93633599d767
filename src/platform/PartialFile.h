#pragma once

#include "platform/FileIdentity.h"
#include "support/Result.h"

#include <QByteArrayView>
#include <QString>

#include <memory>

namespace kelpa {

// A file the archive transfer writes into, opened so that a name swapped for a symbolic link is
// never followed. While a PartialFile is open it holds an advisory exclusive lock on the file, so
// that another process can tell a partial file in use from a leftover (isInUse). Not shared between
// threads; moved, not copied.
class PartialFile {
public:
    // Creates a new file (mode 0600, for this user only) for writing and reading back; fails if the name exists in any
    // form, a link included.
    static Result<PartialFile> create(const QString& path);
    // Opens an earlier partial file to continue it. It must be a regular file owned by the current
    // user, not a link, and not held by another live transfer.
    static Result<PartialFile> openExisting(const QString& path);
    // True while another open file holds the lock of the file at path (a live transfer writes it).
    static bool isInUse(const QString& path);

    PartialFile(PartialFile&& other) noexcept;
    PartialFile& operator=(PartialFile&& other) noexcept;
    ~PartialFile();

    qint64 size() const;
    // Cuts the file to length (never longer) and places the next write there.
    Result<void> truncate(qint64 length);
    // Appends all bytes, retrying short writes.
    Result<void> write(QByteArrayView bytes);
    // Writes all bytes at offset (the write position stays), retrying short writes.
    Result<void> writeAt(qint64 offset, QByteArrayView bytes);
    // Reads up to size bytes at offset into buffer (the write position stays); the count read, 0 at
    // the end, -1 on an error. Any thread, also while another writes.
    qint64 readAt(qint64 offset, char* buffer, qint64 size) const;
    // The identity of the open file; none when it cannot be read.
    std::optional<FileIdentity> identity() const;
    // Closes the file and releases its lock.
    void close();

private:
    explicit PartialFile(int descriptor);
    int m_fd = -1;
};

// Renames from to to within one file system, never replacing an existing entry at to.
Result<void> moveWithoutReplacing(const QString& from, const QString& to);

}  // namespace kelpa
