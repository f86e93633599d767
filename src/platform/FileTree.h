#pragma once

#include "support/Result.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace kelpa {

enum class EntryKind { directory, symbolicLink, regularFile, other };

struct DirectoryEntry {
    QString name;
    EntryKind kind = EntryKind::other;
};

// Files and folders as the installer handles them: nothing here follows a symbolic link, and every
// failure is the system's error (POSIX domain) naming the path. Blocks; any thread.
class FileTree {
public:
    virtual ~FileTree() = default;

    // Creates the folder, and missing parents with default modes; the folder itself is readable,
    // writable and searchable by its owner only. Fails when it exists already.
    virtual Result<void> createPrivateDirectory(const QString& path) = 0;
    // The entries directly inside a folder, in the order the file system lists them, hidden ones
    // included, "." and ".." left out.
    virtual Result<std::vector<DirectoryEntry>> list(const QString& path) = 0;
    // What is at a path (a link is a link); none when nothing is.
    virtual std::optional<EntryKind> kind(const QString& path) = 0;
    // Copies a real folder and everything inside it to a destination that must not exist yet:
    // symbolic links stay links with their own text, files and folders keep their permission bits.
    // Fails on the first error and leaves what was copied so far for the caller to remove.
    virtual Result<void> copyTree(const QString& source, const QString& destination) = 0;
    // Moves an entry to a new name in the same file system; an existing destination is replaced only
    // when it is a file or an empty folder.
    virtual Result<void> rename(const QString& from, const QString& to) = 0;
    // Swaps two existing entries of the same file system, at once where the file system can.
    virtual Result<void> exchange(const QString& first, const QString& second) = 0;
    // Removes an entry; a folder with everything inside it. Links are removed, never followed.
    // Keeps going past failures and reports the first.
    virtual Result<void> removeTree(const QString& path) = 0;
};

std::shared_ptr<FileTree> systemFileTree();

// Whether a file-system error means the user lacks the rights for the operation (as opposed to a
// full disk, a read-only or failing device): the failures that administrator rights can overcome.
bool isPermissionError(const ErrorPtr& error);

}  // namespace kelpa
