#include "LaunchCleanUp.h"

#include "analytics/AnalyticsIdentity.h"
#include "download/StaleDownloads.h"
#include "install/StagingLeftovers.h"
#include "platform/PrivateFolder.h"
#include "support/ResumeDataLocation.h"
#include "support/Settings.h"

#include <QDateTime>
#include <QStandardPaths>

namespace kelpa {

void cleanUpLeftoversOfEarlierRuns(bool noOtherInstallerRuns) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString caches = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    cleanUpStaleDownloads(installerWorkFolder(QDir::tempPath(), caches), caches, now, noOtherInstallerRuns);
    cleanUpEarlierVersionLeftovers(QDir::tempPath(), now);
    removeLeftoverStaging(settings::applicationsDirectoryURL().toLocalFile(), now, noOtherInstallerRuns);
    // New state files whose write was stopped before its rename, beside the resume data and the
    // client identifier; a write of another installer running now may own a young one.
    const std::optional<QDateTime> before =
        noOtherInstallerRuns ? std::nullopt : std::optional<QDateTime>(now.addSecs(-staleDownloadAgeSeconds));
    removeUnfinishedPrivateFileWrites(resumeDataFilePath(caches), before);
    removeUnfinishedPrivateFileWrites(clientIdFilePath(IdentitySources::defaultDataFolder()), before);
}

}  // namespace kelpa
