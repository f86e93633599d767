#include "platform/linux/TreeRemoval.h"

#include <cerrno>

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

}  // namespace

int removeEntryWithoutFollowing(int directoryFd, const char* name) {
    struct stat info {};
    if (fstatat(directoryFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(info.st_mode)) return unlinkat(directoryFd, name, 0) != 0 ? errno : 0;
    // A folder without owner rights cannot be emptied; give them back first.
    if ((info.st_mode & 0700) != 0700) fchmodat(directoryFd, name, (info.st_mode & 07777) | 0700, 0);
    const int fd = openat(directoryFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int firstError = fd >= 0 ? removeContents(fd) : errno;
    if (unlinkat(directoryFd, name, AT_REMOVEDIR) != 0 && !firstError) firstError = errno;
    return firstError;
}

}  // namespace kelpa
