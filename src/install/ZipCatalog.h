#pragma once

#include "platform/FileTree.h"
#include "platform/ReadOnlyFile.h"
#include "support/Result.h"

namespace kelpa {

// What a ZIP archive's central directory declares.
struct ZipCatalog {
    // The sum of the entries' declared uncompressed sizes.
    qint64 declaredBytes = 0;
    qint64 entries = 0;
    // Each entry's permission bits by its path as extracted, the installed modes' source: the
    // extraction tool's own mode changes may fail without a word.
    EntryModes modes;
};

// Reads the archive's central directory before anything is extracted from it, through the open file
// (its read position is moved). Fails with extractionFailed unless the extraction tool would read the
// file as a ZIP archive without a compression filter around it, it has a central directory, and
// each entry is a plain file, a folder or a symbolic link (no hard links, devices, pipes or
// sockets). Reads only headers and link texts, never the files' contents. Blocks; any thread.
Result<ZipCatalog> readZipCatalog(const ReadOnlyFile& archive);

}  // namespace kelpa
