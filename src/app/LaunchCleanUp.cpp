/*
 * Runs three clean-ups in turn, over the work folder, the temporary folder and the applications
 * folder.
 */
#include "LaunchCleanUp.h"

#include "download/StaleDownloads.h"
#include "install/StagingLeftovers.h"
#include "platform/PrivateFolder.h"
#include "support/Settings.h"

#include <QDateTime>
#include <QStandardPaths>

namespace kelpa {

void cleanUpLeftoversOfEarlierRuns(bool noOtherInstallerRuns) {
    // One reading of the clock serves all three calls, so they measure age from the same moment.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString caches = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    cleanUpStaleDownloads(installerWorkFolder(QDir::tempPath(), caches), caches, now, noOtherInstallerRuns);
    // This call takes no flag: holding the lock does not shorten the wait here.
    cleanUpEarlierVersionLeftovers(QDir::tempPath(), now);
    removeLeftoverStaging(settings::applicationsDirectoryURL().toLocalFile(), now, noOtherInstallerRuns);
}

}  // namespace kelpa
