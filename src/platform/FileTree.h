#pragma once

#include "platform/EntryModes.h"
#include "support/Result.h"

#include <QByteArray>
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

// Who the permission bits of an installed tree are made for. Set-user-ID, set-group-ID and sticky
// bits never stay; for an administrator, the write bits of group and others go too, so that no other
// user can change a program an administrator may run.
enum class InstalledBy { thisProcess, administrator };

// Files and folders as the installer handles them: nothing here follows a symbolic link, and every
// failure is the system's error (POSIX domain) naming the path. Blocks; any thread.
class FileTree {
public:
    virtual ~FileTree() = default;

    // Creates the folder, and missing parents with default modes; the folder itself is readable,
    // writable and searchable by its owner only. Fails when it exists already.
    virtual Result<void> createPrivateDirectory(const QString& path) = 0;
    // Creates the folder name directly inside an existing folder, readable, writable and searchable by
    // its owner only; no parent is created. Fails when it exists already.
    virtual Result<void> createPrivateSubdirectory(const QString& parent, const QString& name) = 0;
    // The entries directly inside a folder, in the order the file system lists them, hidden ones
    // included, "." and ".." left out.
    virtual Result<std::vector<DirectoryEntry>> list(const QString& path) = 0;
    // What is at a path (a link is a link); none when nothing is.
    virtual std::optional<EntryKind> kind(const QString& path) = 0;
    // Copies a real folder and everything inside it to a destination that must not exist yet:
    // symbolic links stay links with their own text, files and folders keep their permission bits as
    // installedModes() of this process leaves them. Fails on the first error and leaves what was
    // copied so far for the caller to remove.
    virtual Result<void> copyTree(const QString& source, const QString& destination) = 0;
    // Applies installedModes() in place to a real folder and everything inside it (links are left
    // alone). Fails on the first error.
    virtual Result<void> restrictModes(const QString& path, InstalledBy who) = 0;
    // Gives the real folder at path and everything inside it the permission bits of modes (name is
    // the folder's own path there), as installedModes() leaves them; a folder the archive only
    // implies gets 0755, a file it does not name keeps its own bits so restricted. Links are left
    // alone. Each mode is read back, and one that did not hold fails with EIO. Fails on the first
    // error.
    virtual Result<void> applyModes(const QString& path, const QByteArray& name, const EntryModes& modes,
                                    InstalledBy who) = 0;
    // Whether this process could remove the entry and everything inside it: each folder in it may be
    // listed and changed by this process or is its own to open up, and no sticky folder holds
    // another user's entry. Changes nothing. False only where rights are missing (nothing there
    // counts as removable); any other failure to look (EIO, EMFILE, ...) is the system's error.
    virtual Result<bool> canRemoveTree(const QString& path) = 0;
    // Moves an entry to a new name in the same file system; an existing destination is replaced only
    // when it is a file or an empty folder.
    virtual Result<void> rename(const QString& from, const QString& to) = 0;
    // Swaps two existing entries of the same file system in one step. Fails with EOPNOTSUPP where
    // the file system offers no such swap, and changes nothing then.
    virtual Result<void> exchange(const QString& first, const QString& second) = 0;
    // Removes an entry; a folder with everything inside it. Links are removed, never followed.
    // Keeps going past failures and reports the first.
    virtual Result<void> removeTree(const QString& path) = 0;
};

std::shared_ptr<FileTree> systemFileTree();

// The permission bits (mode & 07777) an installed entry keeps. thisProcess means an administrator
// when this process has administrator rights.
unsigned installedModes(unsigned mode, InstalledBy who);

// Whether a file-system error means the user lacks the rights for the operation (as opposed to a
// full disk, a read-only or failing device): the failures that administrator rights can overcome.
bool isPermissionError(const ErrorPtr& error);
// Whether a file-system error means that a folder on the path is not there (or is no folder).
bool isMissingFolderError(const ErrorPtr& error);

}  // namespace kelpa
