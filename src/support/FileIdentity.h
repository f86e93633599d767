#pragma once

#include <QtGlobal>

namespace kelpa {

// What tells one state of a file from another without reading it: the file (device and inode), its
// size, and the times of its last content change and of its last change of any kind (a write, a
// mode change, a rename, a link). The second time cannot be set back by the file's owner, so a file
// rewritten and given its old modification time still differs. A plain value: the platform reads it
// from an open file (platform/FileIdentity.h).
struct FileIdentity {
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

}  // namespace kelpa
