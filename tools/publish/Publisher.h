#pragma once

#include "ManifestWriter.h"
#include "support/Result.h"

#include <QDateTime>
#include <QString>

namespace kelpa::publish {

struct PublishRequest {
    QString source;      // a "kelpa.app" folder, or a ready ZIP file
    QString version;
    QString outputDir;   // receives the archive and "latest-mac.yml"
    QString archiveName; // empty: "kelpa-" + version + "-mac.zip"
    QDateTime releaseDate = QDateTime::currentDateTimeUtc();
};

struct PublishedRelease {
    QString archivePath;
    QString manifestPath;
    ReleaseEntry entry;
};

// Writes the archive first and the manifest last, each under a temporary name renamed into place,
// so a server never offers a manifest whose archive is incomplete.
Result<PublishedRelease> publishRelease(const PublishRequest& request);

}  // namespace kelpa::publish
