#pragma once

#include "support/PropertyList.h"
#include "support/Result.h"

#include <QString>
#include <QVariant>

namespace kelpa {

// Reads the property list in a file that a bundle from outside may hold: only a regular file,
// opened without following a link at its last component (a link fails with ELOOP), without
// blocking on a FIFO or device, and at most maximumPropertyListBytes long (a longer one is no
// property list: PropertyListError, read no further than one byte past the bound). Other failures
// to open or read fail with the POSIX error. Any thread.
Result<QVariant> readPropertyListFile(const QString& path);

}  // namespace kelpa
