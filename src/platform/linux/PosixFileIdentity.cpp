/*
 * Builds a file's identity from one fstat() of an open descriptor, folding the modification and
 * change times into whole nanoseconds: 2 s and 5 ns become 2000000005.
 */
#include "platform/FileIdentity.h"

#include <sys/stat.h>

namespace kelpa {

std::optional<FileIdentity> fileIdentityOf(int descriptor) {
    struct stat st {};
    if (descriptor < 0 || ::fstat(descriptor, &st) != 0) return std::nullopt;
    constexpr qint64 nsPerSecond = 1000000000;
    return FileIdentity{static_cast<quint64>(st.st_dev), static_cast<quint64>(st.st_ino),
                        static_cast<qint64>(st.st_size),
                        static_cast<qint64>(st.st_mtim.tv_sec) * nsPerSecond + st.st_mtim.tv_nsec,
                        static_cast<qint64>(st.st_ctim.tv_sec) * nsPerSecond + st.st_ctim.tv_nsec};
}

}  // namespace kelpa
