#pragma once

#include "install/InstallerDependencies.h"
#include "support/Result.h"

#include <QString>

namespace kelpa {

// The whole installation of one archive, step by step on the calling thread: extraction into a new
// private folder, choice of the bundle, copy into the applications folder with elevation as the
// fallback, clean-up of the folder on every path. Blocks; never on the main thread.
Result<void> installBundleFromArchive(const InstallerDependencies& dependencies, const QString& archivePath);

// Whether a directory entry's name has exactly the extension "app".
bool hasAppExtension(const QString& name);

}  // namespace kelpa
