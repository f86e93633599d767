#include "FilenameParser.h"

#include "platform/MainBundle.h"
#include "support/Log.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace kelpa {
namespace {

void trace(const QString& message) {
    log(message, QString::fromLatin1(filenameParserLogCategory));
}

// The last path component, as the file-name step takes it.
QString lastPathComponent(const QString& path) {
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/'))) trimmed.chop(1);
    return trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
}

}  // namespace

FilenameParser::FilenameParser(QString bundlePath, std::shared_ptr<const DiskImageListing> listing)
    : m_bundlePath(std::move(bundlePath)), m_listing(std::move(listing)) {}

FilenameParser FilenameParser::forRunningInstaller() {
    return FilenameParser(mainBundlePath(), systemDiskImageListing());
}

QString FilenameParser::bundleName(const QString& bundlePath) {
    const QString name = lastPathComponent(bundlePath);
    // The extension is what follows the last dot, unless the dot starts the name.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.left(dot) : name;
}

std::optional<QString> FilenameParser::campaignInFileName(const QString& fileName) {
    // Compiled once, on first use; safe to share between threads.
    static const QRegularExpression pattern(QStringLiteral("^kelpa-installer-([a-zA-Z0-9]+)"));
    const QRegularExpressionMatch match = pattern.match(fileName);
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1);
}

std::optional<QList<FilenameParser::ImageMatch>> FilenameParser::mountedImages(const QString& name) const {
    const auto images = m_listing ? m_listing->attachedImages() : std::nullopt;
    if (!images) return std::nullopt;
    QList<ImageMatch> matches;
    for (const AttachedDiskImage& image : *images) {
        for (const DiskImageEntity& entity : image.systemEntities) {
            if (!entity.mountPoint || !entity.mountPoint->contains(name, Qt::CaseSensitive)) continue;
            matches.append(ImageMatch{image.imagePath, *entity.mountPoint});
            break;  // one match per image: its first fitting mount point
        }
    }
    if (matches.isEmpty()) return std::nullopt;
    return matches;
}

std::optional<QString> FilenameParser::detectCampaignID() const {
    const QString name = bundleName(m_bundlePath);
    trace(QStringLiteral("bundleName: ") + name);
    const auto matches = mountedImages(name);
    if (!matches) {
        trace(QStringLiteral("imageInfo not found for bundleName: ") + name);
        return std::nullopt;
    }
    for (const ImageMatch& match : *matches) {
        trace(QStringLiteral("imagePath: ") + match.imagePath);
        trace(QStringLiteral("volumeMount: ") + match.volumeMount);
        const auto code = campaignInFileName(lastPathComponent(match.imagePath));
        if (!code) continue;
        trace(QStringLiteral("campaignID: ") + *code);
        // The code is ASCII letters and digits only, so this lower-cases ASCII alone.
        return code->toLower();
    }
    return std::nullopt;
}

}  // namespace kelpa
