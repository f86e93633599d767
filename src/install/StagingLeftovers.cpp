#include "install/StagingLeftovers.h"

#include "platform/DirectoryEntries.h"

#include <QStringList>

namespace kelpa {

void removeLeftoverStaging(const QString& applicationsDirectory, const QDateTime& now) {
    QStringList leftovers;
    for (const QString& name : entryNamesWithPrefix(applicationsDirectory, QLatin1String(stagingPrefix))) {
        const auto created = entryCreationTime(applicationsDirectory + QLatin1Char('/') + name);
        if (created && created->isValid() && created->msecsTo(now) > leftoverStagingAgeSeconds * 1000) {
            leftovers.append(name);
        }
    }
    removeEntriesWithoutFollowing(applicationsDirectory, leftovers);
}

}  // namespace kelpa
