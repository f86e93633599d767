/*
 * Sets close-on-exec on descriptors that appear during an object's lifetime: the constructor
 * records the open numbers, and the destructor lists them again and flags those not recorded.
 */
#include "platform/CloseOnExec.h"

#include <algorithm>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>

namespace kelpa {
namespace {

// The descriptors open now, in ascending order (from /proc/self/fd, leaving out the listing's own).
std::vector<int> openDescriptors() {
    std::vector<int> result;
    DIR* listing = ::opendir("/proc/self/fd");
    if (!listing) return result;
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        // The listing's number is free again after closedir; if recorded, a later descriptor
        // reusing it would pass for an old one.
        if (fd != own) result.push_back(fd);
    }
    ::closedir(listing);
    std::sort(result.begin(), result.end());
    return result;
}

}  // namespace

NewDescriptorsCloseOnExec::NewDescriptorsCloseOnExec() : m_before(openDescriptors()) {}

NewDescriptorsCloseOnExec::~NewDescriptorsCloseOnExec() {
    for (const int fd : openDescriptors()) {
        if (std::binary_search(m_before.begin(), m_before.end(), fd)) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        // A negative result means the descriptor was closed after being listed.
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace kelpa
