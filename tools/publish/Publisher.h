#pragma once

#include "ManifestWriter.h"
#include "support/Result.h"

#include <QDateTime>
#include <QString>

namespace kelpa::publish {

struct PublishRequest {
    enum class Source { bundle, zip };
    Source sourceKind = Source::bundle;
    QString source;          // a "kelpa.app" folder, or a ready ZIP file holding one bundle folder
    QString version;         // empty: the bundle's own
    QString outputDir;       // receives the archive and "latest-mac.yml"
    QString archiveName;     // empty: "kelpa-" + version + "-mac.zip"
    QString signingKeyFile;  // PEM Ed25519 private key; empty: no "latest-mac.yml.sig" is written
    QDateTime releaseDate = QDateTime::currentDateTimeUtc();
};

struct PublishedRelease {
    QString archivePath;
    QString manifestPath;
    QString signaturePath;  // empty when not signed
    // Unsigned: the signature of an earlier signed release that was removed, else empty.
    QString removedSignaturePath;
    ReleaseEntry entry;
};

// Writes the archive first, then the manifest's signature (when a signing key is given), and the
// manifest last, each under a temporary name renamed into place, so a server never offers a
// manifest whose archive is incomplete, and a signed manifest's signature is in place before it.
// Without a signing key, a "latest-mac.yml.sig" of an earlier release is removed before the manifest
// is written: an installer built with release keys then reports a missing signature, not a wrong one.
//
// Refused before anything is written: a source that is missing or of the wrong kind, a bundle the
// installer could not launch (BundleCheck.h), a version that differs from the bundle's own (taken
// from the bundle when none is given), a version or archive name the manifest cannot carry, and a
// signing key that does not load.
Result<PublishedRelease> publishRelease(const PublishRequest& request);

}  // namespace kelpa::publish
