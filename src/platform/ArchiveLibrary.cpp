#include "platform/ArchiveLibrary.h"

#include "platform/linux/SharedLibrary.h"

#include <optional>

namespace kelpa {
namespace {

std::optional<ArchiveLibrary> load() {
    void* library = openSharedLibrary("libarchive.so.13");
    if (!library) return std::nullopt;
    ArchiveLibrary a{};
    const bool complete =
        resolve(library, "archive_read_new", a.read_new) && resolve(library, "archive_read_free", a.read_free) &&
        resolve(library, "archive_read_support_filter_all", a.read_support_filter_all) &&
        resolve(library, "archive_read_support_format_all", a.read_support_format_all) &&
        resolve(library, "archive_read_support_format_zip_seekable", a.read_support_format_zip_seekable) &&
        resolve(library, "archive_read_open_fd", a.read_open_fd) &&
        resolve(library, "archive_read_next_header", a.read_next_header) &&
        resolve(library, "archive_filter_count", a.filter_count) &&
        resolve(library, "archive_filter_code", a.filter_code) && resolve(library, "archive_format", a.format) &&
        resolve(library, "archive_entry_filetype", a.entry_filetype) &&
        resolve(library, "archive_entry_hardlink", a.entry_hardlink) &&
        resolve(library, "archive_entry_size_is_set", a.entry_size_is_set) &&
        resolve(library, "archive_entry_size", a.entry_size);
    if (!complete) return std::nullopt;
    return a;
}

}  // namespace

const ArchiveLibrary* archiveLibrary() {
    static const std::optional<ArchiveLibrary> loaded = load();
    return loaded ? &*loaded : nullptr;
}

}  // namespace kelpa
