#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace kelpa {

// The release to install, as the manifest describes it.
struct ReleaseInfo {
    QString version;
    QUrl downloadURL;
    QString sha512;  // Base64 SHA-512 digest as written in the manifest
    std::optional<qint64> fileSizeBytes;

    friend bool operator==(const ReleaseInfo&, const ReleaseInfo&) = default;
};

}  // namespace kelpa
