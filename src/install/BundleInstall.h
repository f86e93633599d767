#pragma once

#include "install/InstallerDependencies.h"
#include "support/FileIdentity.h"
#include "support/Result.h"

#include <QString>

namespace kelpa {

// The whole installation of one archive, step by step on the calling thread: the archive opened once
// and checked to be the verified file (the file that had `verified` as its identity, unchanged), its
// catalog read, extraction into a new private staging folder
// inside the applications folder and a swap into place, or, when the applications folder refuses
// that, extraction into a private temporary folder and a copy with elevation; clean-up of the folder
// on every path. Blocks; never on the main thread.
Result<void> installBundleFromArchive(const InstallerDependencies& dependencies, const QString& archivePath,
                                      const FileIdentity& verified);

// Whether a directory entry's name has exactly the extension "app".
bool hasAppExtension(const QString& name);

}  // namespace kelpa
