#include "install/BundleSwap.h"

#include "install/StagingLeftovers.h"
#include "support/Uuid.h"

#include <cerrno>

namespace kelpa {

Result<void> swapIntoPlace(FileTree& files, const QString& source, const QString& destination,
                           const QString& applicationsDirectory) {
    auto exchanged = files.exchange(source, destination);
    if (exchanged || exchanged.error()->code() != EOPNOTSUPP) return exchanged;

    const QString aside = applicationsDirectory + QLatin1Char('/') + QLatin1String(setAsidePrefix) + newUuidString();
    if (auto setAside = files.rename(destination, aside); !setAside) return setAside;
    if (auto placed = files.rename(source, destination); !placed) {
        // The old bundle goes back; should that fail too, it waits under its set-aside name, which
        // the launch clean-up puts back.
        (void)files.rename(aside, destination);
        return placed;
    }
    // Housekeeping: the new installation is in place whatever becomes of the old one.
    (void)files.removeTree(aside);
    return {};
}

}  // namespace kelpa
