/*
 * Opens the path through ReadOnlyFile, turns down a file whose size already exceeds the bound,
 * then reads the rest into one buffer and hands the bytes to parsePropertyList. A file unfit to be
 * a property list becomes a PropertyListError, while system errors pass through unchanged.
 */
#include "platform/PropertyListFile.h"

#include "platform/ReadOnlyFile.h"

#include <cerrno>

namespace kelpa {
namespace {

ErrorPtr notAPropertyList(const QString& path, const char* why) {
    return std::make_shared<PropertyListError>(QLatin1Char('\'') + path + QStringLiteral("' ") + QLatin1String(why));
}

}  // namespace

Result<QVariant> readPropertyListFile(const QString& path) {
    auto file = ReadOnlyFile::open(path);
    if (!file) {
        const ErrorPtr& error = file.error();
        // EINVAL is how ReadOnlyFile::open reports a folder, FIFO or device; ELOOP for a link
        // stays a POSIX error.
        if (error->domain() == QLatin1String(ErrorDomain::posix) && error->code() == EINVAL)
            return failure(notAPropertyList(path, "is not a regular file"));
        return failure(error);
    }
    const auto identity = file->identity();
    if (!identity) return failure(identity.error());
    if (identity->size > maximumPropertyListBytes) return failure(notAPropertyList(path, "is too long"));

    // The size may change while it is read: read at most one byte past the bound, whatever it was.
    QByteArray bytes(maximumPropertyListBytes + 1, Qt::Uninitialized);
    qsizetype held = 0;
    while (held < bytes.size()) {
        const auto n = file->read(bytes.data() + held, bytes.size() - held);
        if (!n) return failure(n.error());
        if (*n == 0) break;
        held += *n;
    }
    // Holding the extra byte means the file had more to give than the size checked above.
    if (held > maximumPropertyListBytes) return failure(notAPropertyList(path, "is too long"));
    bytes.truncate(held);
    return parsePropertyList(bytes);
}

}  // namespace kelpa
