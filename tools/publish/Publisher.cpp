/*
 * Turns a bundle folder or a ready ZIP into a release in an output folder. publishRelease checks
 * the request and loads the key before it writes, then brings the archive into place, digests it
 * there, builds the manifest from that digest, and signs and writes it. Each of these steps needs
 * the result of the one before, so their order matters. A failing step ends the run and its error
 * goes back to the caller.
 */
#include "Publisher.h"

#include "BundleArchiver.h"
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

Failure publishFailure(const QString& what) {
    return failure(std::make_shared<PlatformError>(QStringLiteral("Publish"), 1, what));
}

QString quoted(const QString& path) {
    return u'\'' + path + u'\'';
}

// Renames over an existing file in one step.
Result<void> replaceFile(const QString& from, const QString& to) {
    std::error_code error;
    // QFile::rename refuses to replace an existing file, so the standard library's rename is used;
    // the error_code overload reports failure without throwing.
    std::filesystem::rename(QFile::encodeName(from).toStdString(), QFile::encodeName(to).toStdString(), error);
    if (error) return publishFailure(QStringLiteral("Cannot move into place ") + quoted(to));
    return {};
}

// Writes under a temporary name in the same folder and renames it into place.
Result<void> writeFileInPlace(const QString& path, const QByteArray& bytes) {
    // Until commit() succeeds the old file at this path stays as it was; on an early return
    // QSaveFile's destructor discards the temporary file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return publishFailure(QStringLiteral("Cannot write ") + quoted(path));
    return {};
}

Result<void> writeArchive(const QString& source, const QString& partialPath) {
    // QFile::copy does not overwrite, so a partial file left by an interrupted run has to go
    // first.
    QFile::remove(partialPath);
    const QFileInfo info(source);
    if (info.isDir()) {
        // The folder's name becomes the top-level entry of the ZIP, so a differently named folder
        // would change what users unpack.
        if (info.fileName() != QLatin1String("kelpa.app"))
            return publishFailure(QStringLiteral("The bundle folder must be named 'kelpa.app': ") + quoted(source));
        return zipBundle(info.absoluteFilePath(), partialPath);
    }
    if (!info.isFile()) return publishFailure(QStringLiteral("No such bundle folder or ZIP ") + quoted(source));
    if (!QFile::copy(source, partialPath)) return publishFailure(QStringLiteral("Cannot copy ") + quoted(source));
    return {};
}

}  // namespace

Result<PublishedRelease> publishRelease(const PublishRequest& request) {
    if (!isPublishableVersion(request.version))
        return publishFailure(QStringLiteral("Not a publishable version: ") + quoted(request.version));
    // Version "1.4.0" gives "kelpa-1.4.0-mac.zip". The version is checked before it becomes part
    // of a file name.
    const QString archiveName = request.archiveName.isEmpty()
                                    ? QStringLiteral("kelpa-") + request.version + QStringLiteral("-mac.zip")
                                    : request.archiveName;
    // The required ".zip" ending also keeps the archive from taking the name of the manifest or
    // its signature in the same folder.
    if (!isPublishableArchiveName(archiveName))
        return publishFailure(QStringLiteral("Not a publishable archive name: ") + quoted(archiveName));
    // Stays null when no key file is given, which skips the signing step below.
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
        // Placed beside its target, so the rename stays within one file system, as an atomic
        // replace requires.
        const QString partialPath = archivePath + QStringLiteral(".partial");
        if (auto written = writeArchive(request.source, partialPath); !written) {
            QFile::remove(partialPath);
            return failure(written.error());
        }
        if (auto moved = replaceFile(partialPath, archivePath); !moved) {
            QFile::remove(partialPath);
            return failure(moved.error());
        }
    }

    // Reads the archive at its final path, so hash and size describe the published file whether it
    // was zipped, copied or already there.
    auto digest = digestFile(archivePath);
    if (!digest) return failure(digest.error());

    ReleaseEntry entry{request.version, archiveName, *digest, request.releaseDate};
    // The signature covers exactly the bytes written as the manifest.
    const QByteArray manifest = manifestText(entry).toUtf8();
    QString signaturePath;
    if (signer) {
        auto signature = signer->signatureFile(manifest);
        if (!signature) return failure(signature.error());
        signaturePath = manifestPath + QStringLiteral(".sig");
        if (auto written = writeFileInPlace(signaturePath, *signature); !written) return failure(written.error());
    }
    if (auto written = writeFileInPlace(manifestPath, manifest); !written) return failure(written.error());
    return PublishedRelease{archivePath, manifestPath, signaturePath, entry};
}

}  // namespace kelpa::publish
