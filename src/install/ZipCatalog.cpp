#include "install/ZipCatalog.h"

#include "flow/InstallerError.h"

#include <QByteArray>

#include <archive.h>
#include <archive_entry.h>

#include <limits>
#include <memory>

namespace kelpa {
namespace {

struct ArchiveDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};
using Reader = std::unique_ptr<archive, ArchiveDeleter>;

constexpr size_t blockSize = 64 * 1024;

Failure refused() {
    return failure(InstallerError::extractionFailed().toError());
}

// A reader on the file from its first byte.
Reader openReader(const ReadOnlyFile& file, bool asTheToolDoes) {
    if (!file.rewind()) return nullptr;
    Reader reader(archive_read_new());
    if (!reader) return reader;
    if (asTheToolDoes) {
        // The formats and filters the extraction tool registers, so the choice is the one it makes.
        archive_read_support_filter_all(reader.get());
        archive_read_support_format_all(reader.get());
    } else {
        // Only the reader that starts from the central directory at the end of the file.
        archive_read_support_format_zip_seekable(reader.get());
    }
    if (archive_read_open_fd(reader.get(), file.descriptor(), blockSize) != ARCHIVE_OK) reader.reset();
    return reader;
}

// Whether the extraction tool, bidding the same formats on the same bytes, reads a ZIP archive. A
// file may begin like a ZIP archive and still be read as another format that names files elsewhere
// on the machine or is compressed around.
bool readAsZip(const ReadOnlyFile& file) {
    const Reader reader = openReader(file, true);
    if (!reader) return false;
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return false;
    return archive_filter_count(reader.get()) == 1 && archive_filter_code(reader.get(), 0) == ARCHIVE_FILTER_NONE &&
           (archive_format(reader.get()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP;
}

// Whether the file begins with a ZIP signature: a local file header, or the end record of an empty
// archive. Checked before any reader bids, so that no filter that runs a program of its own (they
// all recognise other signatures at the start) is ever chosen.
bool startsLikeZip(const ReadOnlyFile& file) {
    char head[4] = {};
    if (!file.rewind()) return false;
    const auto count = file.read(head, sizeof head);
    if (!count || *count != 4) return false;
    const QByteArray bytes(head, 4);
    return bytes == QByteArrayLiteral("PK\x03\x04") || bytes == QByteArrayLiteral("PK\x05\x06");
}

// An entry's name as the extraction tool writes it: without "./" or "/" in front and "/" at the end.
QByteArray extractedPath(const char* name) {
    QByteArray path(name);
    for (;;) {
        if (path.startsWith("./")) {
            path.remove(0, 2);
        } else if (path.startsWith('/')) {
            path.remove(0, 1);
        } else {
            break;
        }
    }
    while (path.endsWith('/')) path.chop(1);
    return path;
}

}  // namespace

Result<ZipCatalog> readZipCatalog(const ReadOnlyFile& archive) {
    if (!startsLikeZip(archive) || !readAsZip(archive)) return refused();
    const Reader reader = openReader(archive, false);
    if (!reader) return refused();
    ZipCatalog catalog;
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return refused();
        const auto type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return refused();
        if (archive_entry_hardlink(entry) != nullptr) return refused();
        const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        if (size < 0 || size > std::numeric_limits<qint64>::max() - catalog.declaredBytes) return refused();
        catalog.declaredBytes += size;
        ++catalog.entries;
        if (const char* name = archive_entry_pathname_utf8(entry)) {
            catalog.modes.add(extractedPath(name), archive_entry_perm(entry));
        }
    }
    catalog.modes.sort();
    return catalog;
}

}  // namespace kelpa
