#include "install/StagingLeftovers.h"

#include "install/InstallerService.h"
#include "platform/DirectoryEntries.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>

namespace kelpa {
namespace {

// The entries with the prefix that an installer running now cannot be working on.
QStringList leftoversWithPrefix(const QString& applicationsDirectory, const QString& prefix, const QDateTime& now,
                                bool noOtherInstallerRuns) {
    QStringList leftovers;
    for (const QString& name : entryNamesWithPrefix(applicationsDirectory, prefix)) {
        const QString path = applicationsDirectory + QLatin1Char('/') + name;
        const auto created = entryCreationTime(path);
        if ((noOtherInstallerRuns && isOwnEntry(path)) ||
            (created && created->isValid() && created->msecsTo(now) > leftoverStagingAgeSeconds * 1000)) {
            leftovers.append(name);
        }
    }
    return leftovers;
}

}  // namespace

void removeLeftoverStaging(const QString& applicationsDirectory, const QDateTime& now, bool noOtherInstallerRuns) {
    removeEntriesWithoutFollowing(
        applicationsDirectory,
        leftoversWithPrefix(applicationsDirectory, QLatin1String(stagingPrefix), now, noOtherInstallerRuns));

    QStringList setAside =
        leftoversWithPrefix(applicationsDirectory, QLatin1String(setAsidePrefix), now, noOtherInstallerRuns);
    const QString installation = applicationsDirectory + QLatin1Char('/') + QLatin1String(InstallerService::bundleName);
    const QFileInfo installed(installation);
    if (!setAside.isEmpty() && !installed.exists() && !installed.isSymLink()) {
        // The old installation, left aside by an installer stopped mid-replacement, goes back.
        const QByteArray from = QFile::encodeName(applicationsDirectory + QLatin1Char('/') + setAside.first());
        if (std::rename(from.constData(), QFile::encodeName(installation).constData()) == 0) setAside.removeFirst();
    }
    if (QFileInfo(installation).exists()) removeEntriesWithoutFollowing(applicationsDirectory, setAside);
}

}  // namespace kelpa
