#pragma once

#include "support/Result.h"

#include <QString>

namespace kelpa::publish {

// Zips an application bundle folder with bsdtar's ZIP writer: the bundle folder itself is the one
// top-level entry, symbolic links are stored as links and file modes are kept.
Result<void> zipBundle(const QString& bundleDir, const QString& zipPath);

// Extracts a ZIP into an existing folder with bsdtar (which refuses ".." and absolute paths).
Result<void> unzipInto(const QString& zipPath, const QString& folder);

}  // namespace kelpa::publish
