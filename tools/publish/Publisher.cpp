/*
 * Publishes a release into a folder as an archive, a manifest and, given a key, a signature.
 * publishRelease() settles the bundle facts, version, archive name and key before the output
 * folder is touched; then it puts the archive in place, digests it, builds the manifest from that
 * digest and writes the signature and the manifest. The manifest goes last, since it is what names
 * the new archive. The first step that fails ends the run with its error; files put in place by
 * earlier steps stay.
 */
#include "Publisher.h"

#include "BundleArchiver.h"
#include "BundleCheck.h"
#include "PublishFailure.h"
#include "ReleaseSigner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <filesystem>
#include <memory>
#include <system_error>

namespace kelpa::publish {

namespace {

// Renames over an existing file in one step.
Result<void> replaceFile(const QString& from, const QString& to) {
    std::error_code error;
    // A POSIX rename swaps the target in one step only within one file system, which holds here as
    // both paths are in the same folder. The error_code form reports a failure without throwing.
    std::filesystem::rename(QFile::encodeName(from).toStdString(), QFile::encodeName(to).toStdString(), error);
    if (error) return publishFailure(QStringLiteral("Cannot move into place ") + quoted(to));
    return {};
}

// Writes under a temporary name in the same folder and renames it into place.
Result<void> writeFileInPlace(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    // A file that is not committed is discarded, so on failure the earlier file at path keeps its
    // contents.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return publishFailure(QStringLiteral("Cannot write ") + quoted(path));
    return {};
}

// The source as the request names it, and what the installer will read from the bundle in it.
Result<BundleFacts> checkSource(const PublishRequest& request) {
    const QFileInfo info(request.source);
    if (request.sourceKind == PublishRequest::Source::bundle) {
        if (!info.exists())
            return publishFailure(QStringLiteral("The bundle ") + quoted(request.source) +
                                  QStringLiteral(" is missing"));
        if (!info.isDir())
            return publishFailure(QStringLiteral("The bundle ") + quoted(request.source) +
                                  QStringLiteral(" is not a folder"));
        if (info.fileName() != QLatin1String("kelpa.app"))
            return publishFailure(QStringLiteral("The bundle folder must be named 'kelpa.app': ") +
                                  quoted(request.source));
        return inspectBundle(info.absoluteFilePath());
    }
    if (!info.exists())
        return publishFailure(QStringLiteral("The ZIP ") + quoted(request.source) + QStringLiteral(" is missing"));
    if (!info.isFile())
        return publishFailure(QStringLiteral("The ZIP ") + quoted(request.source) + QStringLiteral(" is not a file"));
    return inspectZippedBundle(request.source);
}

Result<void> writeArchive(const PublishRequest& request, const QString& partialPath) {
    // QFile::copy() refuses an existing target, so a partial file left by an interrupted run would
    // block the next one.
    QFile::remove(partialPath);
    if (request.sourceKind == PublishRequest::Source::bundle)
        return zipBundle(QFileInfo(request.source).absoluteFilePath(), partialPath);
    if (!QFile::copy(request.source, partialPath))
        return publishFailure(QStringLiteral("Cannot copy ") + quoted(request.source));
    return {};
}

}  // namespace

Result<PublishedRelease> publishRelease(const PublishRequest& request) {
    const auto bundle = checkSource(request);
    if (!bundle) return failure(bundle.error());
    // The manifest's version is what the installer's window shows while it downloads the bundle.
    if (!request.version.isEmpty() && request.version != bundle->version) {
        return publishFailure(QStringLiteral("--version ") + quoted(request.version) +
                              QStringLiteral(" differs from the bundle's own version ") + quoted(bundle->version) +
                              QStringLiteral(" (CFBundleShortVersionString in Contents/Info.plist)"));
    }
    // inspectBundle() refuses an empty version, so this holds some text, but it can be any text;
    // the check below keeps out what would break a manifest line.
    const QString version = bundle->version;
    if (!isPublishableVersion(version))
        return publishFailure(QStringLiteral("Not a publishable version: ") + quoted(version));
    // Version '1.4.0' gives 'kelpa-1.4.0-mac.zip'; a name from the request goes through the same
    // check as this one.
    const QString archiveName = request.archiveName.isEmpty()
                                    ? QStringLiteral("kelpa-") + version + QStringLiteral("-mac.zip")
                                    : request.archiveName;
    if (!isPublishableArchiveName(archiveName))
        return publishFailure(QStringLiteral("Not a publishable archive name: ") + quoted(archiveName));
    // Loaded ahead of the first write, so an unreadable key leaves the earlier release untouched;
    // without a key file signer stays null and the release is unsigned.
    std::shared_ptr<ReleaseSigner> signer;
    if (!request.signingKeyFile.isEmpty()) {
        auto loaded = ReleaseSigner::fromPrivateKeyFile(request.signingKeyFile);
        if (!loaded) return failure(loaded.error());
        signer = *loaded;
    }
    if (!QDir().mkpath(request.outputDir))
        return publishFailure(QStringLiteral("Cannot create ") + quoted(request.outputDir));

    const QDir output(request.outputDir);
    const QString archivePath = output.absoluteFilePath(archiveName);
    const QString manifestPath = output.absoluteFilePath(QStringLiteral("latest-mac.yml"));

    // A ready ZIP that already sits where it is published is digested where it is.
    if (QFileInfo(request.source).canonicalFilePath() != QFileInfo(archivePath).canonicalFilePath()) {
        // Also reached when nothing is published under this name yet: canonicalFilePath() is empty
        // for a missing file and so differs from the source's. Links in both paths are resolved
        // before comparing, so a ZIP reached by another path is not copied onto itself.
        const QString partialPath = archivePath + QStringLiteral(".partial");
        if (auto written = writeArchive(request, partialPath); !written) {
            QFile::remove(partialPath);
            return failure(written.error());
        }
        if (auto moved = replaceFile(partialPath, archivePath); !moved) {
            QFile::remove(partialPath);
            return failure(moved.error());
        }
    }

    // Taken from the file in its final place, so the manifest describes the bytes that were
    // published, whichever way they got there.
    auto digest = digestFile(archivePath);
    if (!digest) return failure(digest.error());

    ReleaseEntry entry{version, archiveName, *digest, request.releaseDate};
    // The signature covers exactly the bytes written as the manifest.
    const QByteArray manifest = manifestText(entry).toUtf8();
    const QString signatureFile = manifestPath + QStringLiteral(".sig");
    QString signaturePath;
    QString removedSignaturePath;
    if (signer) {
        auto signature = signer->signatureFile(manifest);
        if (!signature) return failure(signature.error());
        signaturePath = signatureFile;
        if (auto written = writeFileInPlace(signaturePath, *signature); !written) return failure(written.error());
    } else if (QFileInfo(signatureFile).exists() || QFileInfo(signatureFile).isSymLink()) {
        // The old signature never stands beside the new manifest, even for a moment.
        if (!QFile::remove(signatureFile))
            return publishFailure(QStringLiteral("Cannot remove the earlier release's signature ") +
                                  quoted(signatureFile));
        removedSignaturePath = signatureFile;
    }
    if (auto written = writeFileInPlace(manifestPath, manifest); !written) return failure(written.error());
    // At most one of the two signature paths is set: the new file's when signed, the removed one's
    // when an unsigned release replaced a signed one, neither otherwise.
    return PublishedRelease{archivePath, manifestPath, signaturePath, removedSignaturePath, entry};
}

}  // namespace kelpa::publish
