#pragma once

#include <archive.h>
#include <archive_entry.h>

namespace kelpa {

// The libarchive functions the archive catalog calls, resolved when the first archive is read rather
// than when the program starts: libarchive brings libxml2, libacl, nettle and compression libraries of
// its own, which the window would otherwise wait for although nothing reads an archive until the
// installation step.
struct ArchiveLibrary {
    decltype(&archive_read_new) read_new;
    decltype(&archive_read_free) read_free;
    decltype(&archive_read_support_filter_all) read_support_filter_all;
    decltype(&archive_read_support_format_all) read_support_format_all;
    decltype(&archive_read_support_format_zip_seekable) read_support_format_zip_seekable;
    decltype(&archive_read_open_fd) read_open_fd;
    decltype(&archive_read_next_header) read_next_header;
    decltype(&archive_filter_count) filter_count;
    decltype(&archive_filter_code) filter_code;
    decltype(&archive_format) format;
    decltype(&archive_entry_filetype) entry_filetype;
    decltype(&archive_entry_hardlink) entry_hardlink;
    decltype(&archive_entry_size_is_set) entry_size_is_set;
    decltype(&archive_entry_size) entry_size;
};

// libarchive, loaded once per process on first use (any thread); null when it cannot be loaded.
const ArchiveLibrary* archiveLibrary();

}  // namespace kelpa
