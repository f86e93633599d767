#pragma once

#include "ManifestWriter.h"
#include "support/Result.h"

#include <QDateTime>
#include <QString>

namespace kelpa::publish {

struct PublishRequest {
    QString source;  // a "kelpa.app" folder, or a ready ZIP file
    QString version;
    QString outputDir;       // receives the archive and "latest-mac.yml"
    QString archiveName;     // empty: "kelpa-" + version + "-mac.zip"
    QString signingKeyFile;  // PEM Ed25519 private key; empty: no "latest-mac.yml.sig" is written
    QDateTime releaseDate = QDateTime::currentDateTimeUtc();
};

struct PublishedRelease {
    QString archivePath;
    QString manifestPath;
    QString signaturePath;  // empty when not signed
    ReleaseEntry entry;
};

// Writes the archive first, then the manifest's signature (when a signing key is given), and the
// manifest last, each under a temporary name renamed into place, so a server never offers a
// manifest whose archive is incomplete, and a signed manifest's signature is in place before it.
// A signing key that does not load fails before anything is written.
Result<PublishedRelease> publishRelease(const PublishRequest& request);

}  // namespace kelpa::publish
