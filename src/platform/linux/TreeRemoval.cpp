#include "platform/linux/TreeRemoval.h"

#include <cerrno>
#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelpa {
namespace {

// Removes the contents of an open directory, whose descriptor it takes over. The first error, or 0.
int removeContents(int fd) {
    DIR* dir = fdopendir(fd);
    if (!dir) {
        const int error = errno;
        close(fd);
        return error;
    }
    int firstError = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (!entry) {
            if (errno != 0 && !firstError) firstError = errno;
            break;
        }
        const char* n = entry->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        const int error = removeEntryWithoutFollowing(dirfd(dir), n);
        if (error && !firstError) firstError = error;
    }
    closedir(dir);
    return firstError;
}

struct DescriptorPath {
    explicit DescriptorPath(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
    char text[32];
};

}  // namespace

int changeModeOfPinned(int pinnedFd, unsigned mode) {
    return chmod(DescriptorPath(pinnedFd).text, static_cast<mode_t>(mode)) != 0 ? errno : 0;
}

int makeOwnPinnedFolderPrivate(int pinnedFd) {
    struct stat info {};
    if (fstat(pinnedFd, &info) != 0) return errno;
    if (info.st_uid != geteuid()) return EPERM;
    if ((info.st_mode & 07777) == 0700) return 0;
    return changeModeOfPinned(pinnedFd, 0700);
}

int openPinnedFolder(int pinnedFd) {
    return open(DescriptorPath(pinnedFd).text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int removeEntryWithoutFollowing(int directoryFd, const char* name) {
    // The entry is pinned first: the decision, the mode change and the opening below all concern this
    // one inode, whatever another user renames or links in under the name meanwhile.
    const int pinned = openat(directoryFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pinned < 0) return errno;
    struct stat info {};
    if (fstat(pinned, &info) != 0) {
        const int error = errno;
        close(pinned);
        return error;
    }
    if (!S_ISDIR(info.st_mode)) {
        close(pinned);
        return unlinkat(directoryFd, name, 0) != 0 ? errno : 0;
    }
    // A folder without owner rights cannot be emptied; give them back first.
    if ((info.st_mode & 0700) != 0700) (void)changeModeOfPinned(pinned, (info.st_mode & 07777) | 0700);
    const int fd = openPinnedFolder(pinned);
    const int openError = errno;
    close(pinned);
    int firstError = fd >= 0 ? removeContents(fd) : openError;
    if (unlinkat(directoryFd, name, AT_REMOVEDIR) != 0 && !firstError) firstError = errno;
    return firstError;
}

}  // namespace kelpa
