#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

namespace kelpa::settings {

// Built-in deployment values, fixed when the program is built. Each is made once, thread-safely.
const QUrl& releaseManifestURL();      // https://<release host>/download/latest-mac.yml
const QUrl& analyticsCollectionURL();  // https://<analytics host>/v1/installer/collect
const QUrl& applicationsDirectoryURL();
inline constexpr qint64 requiredDiskSpaceBytes = 524288000;  // 500 MiB
inline constexpr double windowContentWidth = 540;
inline constexpr double windowContentHeight = 90;
// The HMAC key of the analytics signature. Never log, print or send it.
const QString& analyticsSigningKey();
// The raw 32-byte Ed25519 public keys a release manifest may be signed with; empty: releases are
// not signature-checked.
const QList<QByteArray>& releasePublicKeys();
// The certificate authorities trusted besides the system's, as PEM text compiled into the program
// (the build checked that each block is a certificate), or empty.
const QByteArray& extraTrustedAuthorities();
// The installer's own version.
const QString& installerVersion();

}  // namespace kelpa::settings
