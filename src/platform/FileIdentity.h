#pragma once

#include <QtGlobal>

#include <optional>

namespace kelpa {

// What tells one state of a file from another without reading it: the file (device and inode), its
// size, and the times of its last content change and of its last change of any kind (a write, a
// mode change, a rename, a link). The second time cannot be set back by the file's owner, so a file
// rewritten and given its old modification time still differs.
struct FileIdentity {
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file an open descriptor refers to; none when it cannot be read.
std::optional<FileIdentity> fileIdentityOf(int descriptor);

}  // namespace kelpa
