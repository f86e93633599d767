#pragma once

#include "support/Result.h"

#include <QString>

namespace kelpa::publish {

// What the manifest says about one file: its SHA-512 in standard Base64 and its size in bytes.
struct FileDigest {
    QString sha512Base64;
    qint64 size = 0;
};

// Reads the file once, in blocks, and digests it.
Result<FileDigest> digestFile(const QString& path);

}  // namespace kelpa::publish
