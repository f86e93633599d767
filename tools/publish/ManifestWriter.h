#pragma once

#include "ReleaseDigest.h"

#include <QDateTime>
#include <QString>

namespace kelpa::publish {

// The release as the manifest describes it: the archive's bare file name next to the manifest.
struct ReleaseEntry {
    QString version;
    QString archiveName;
    FileDigest digest;
    QDateTime releaseDate;
};

// Whether a version may be written into the manifest: letters, digits and ". + - _", nothing that
// could end a line or start another key.
bool isPublishableVersion(const QString& version);
// Whether a name is a bare archive file name ending in ".zip" that the manifest can carry verbatim.
bool isPublishableArchiveName(const QString& name);

// "latest-mac.yml" in the layout release tools write: version, the files list with one record,
// the top-level path and sha512 repeated for older readers, and the release date.
QString manifestText(const ReleaseEntry& entry);

}  // namespace kelpa::publish
