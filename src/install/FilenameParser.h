#pragma once

#include "platform/DiskImageListing.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace kelpa {

// Reads the campaign code from the file name of the disk image the installer was started from:
// the image whose mount point holds the installer's bundle, file name "kelpa-installer-CODE...".
// Writes its trace in the log category "FilenameParser". Blocks while the listing is read; any
// thread (it keeps no state besides the shared, immutable pattern).
class FilenameParser {
public:
    // An attached image whose mount point contains the name looked for.
    struct ImageMatch {
        QString imagePath;
        QString volumeMount;

        friend bool operator==(const ImageMatch&, const ImageMatch&) = default;
    };

    // bundlePath: the installer's own bundle folder (see mainBundlePath()).
    FilenameParser(QString bundlePath, std::shared_ptr<const DiskImageListing> listing);
    // The parser for the running installer: its own bundle and the system's listing.
    static FilenameParser forRunningInstaller();

    // The campaign code in lower case, or none. Never fails.
    std::optional<QString> detectCampaignID() const;

    // The attached images with a mount point that contains the name (first such mount point of
    // each image, images in listing order); none when there is none or no listing. Never fails.
    std::optional<QList<ImageMatch>> mountedImages(const QString& name) const;

    // The bundle folder's name without its extension: "Kelpa Installer" for ".../Kelpa Installer.app".
    static QString bundleName(const QString& bundlePath);
    // The code exactly as written in an image file name, or none when the name does not fit.
    static std::optional<QString> campaignInFileName(const QString& fileName);

private:
    QString m_bundlePath;
    std::shared_ptr<const DiskImageListing> m_listing;
};

inline constexpr auto filenameParserLogCategory = "FilenameParser";

}  // namespace kelpa
