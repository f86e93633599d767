/*
 * Gathers the names of stale staging entries in the applications folder first, then removes them
 * all in one call.
 */
#include "install/StagingLeftovers.h"

#include "platform/DirectoryEntries.h"

#include <QStringList>

namespace kelpa {

void removeLeftoverStaging(const QString& applicationsDirectory, const QDateTime& now, bool noOtherInstallerRuns) {
    QStringList leftovers;
    for (const QString& name : entryNamesWithPrefix(applicationsDirectory, QLatin1String(stagingPrefix))) {
        const QString path = applicationsDirectory + QLatin1Char('/') + name;
        const auto created = entryCreationTime(path);
        // By age alone, an entry exactly 3,600,000 ms old stays, as does one created after now,
        // whose age is negative.
        if ((noOtherInstallerRuns && isOwnEntry(path)) ||
            (created && created->isValid() && created->msecsTo(now) > leftoverStagingAgeSeconds * 1000)) {
            leftovers.append(name);
        }
    }
    removeEntriesWithoutFollowing(applicationsDirectory, leftovers);
}

}  // namespace kelpa
