#pragma once

#include "platform/FileTree.h"
#include "support/Result.h"

#include <QString>

namespace kelpa {

// Puts the bundle at source (in a staging folder of the applications folder) in place of the
// installation at destination. Where the file system swaps two entries in one step they are
// swapped, and the old bundle is then at source, to go with its staging folder. Otherwise the old
// bundle is first renamed aside under a set-aside name directly in the applications folder (never
// inside the staging folder, which is removed with whatever it holds; the launch clean-up puts such
// a bundle back while no installation is in place), the new one is renamed into place, and the old
// one is put back when that fails, or removed once the new one is in place. Every rename is checked:
// on failure the old installation is in place, or, when even the way back failed, at its set-aside
// name. Blocks; any thread.
Result<void> swapIntoPlace(FileTree& files, const QString& source, const QString& destination,
                           const QString& applicationsDirectory);

}  // namespace kelpa
