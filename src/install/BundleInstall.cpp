#include "install/BundleInstall.h"

#include "flow/InstallerError.h"
#include "install/InstallerService.h"
#include "install/StagingLeftovers.h"
#include "platform/PrivateFolder.h"
#include "support/Uuid.h"

#include <QFile>
#include <QStringList>

#include <optional>

namespace kelpa {
namespace {

QString bundleDestination(const InstallerDependencies& d) {
    return d.applicationsDirectory + QLatin1Char('/') + QLatin1String(InstallerService::bundleName);
}

// Whether the file begins with a ZIP signature: a local file header, or the end record of an empty
// archive.
bool startsLikeZip(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray head = file.read(4);
    return head == QByteArrayLiteral("PK\x03\x04") || head == QByteArrayLiteral("PK\x05\x06");
}

// The first entry at the top of the extraction folder with the extension "app", in listing order.
std::optional<DirectoryEntry> firstBundle(const std::vector<DirectoryEntry>& entries) {
    for (const auto& entry : entries) {
        if (hasAppExtension(entry.name)) return entry;
    }
    return std::nullopt;
}

// Copies the bundle into a hidden staging name inside the applications folder and then puts it in
// place of the installed one in one step, so a copy that fails part-way leaves the old installation
// as it was and no half bundle behind. The replaced bundle is removed afterwards; a failure there
// is ignored. Staging folders an installer stopped mid-copy left behind go first.
Result<void> copyIntoPlace(const InstallerDependencies& d, const QString& source) {
    removeLeftoverStaging(d.applicationsDirectory, d.now());
    const QString staging = d.applicationsDirectory + QLatin1Char('/') + QLatin1String(stagingPrefix) + newUuidString();
    const QString destination = bundleDestination(d);
    auto copied = d.files->copyTree(source, staging);
    if (copied) {
        copied = d.files->kind(destination) ? d.files->exchange(staging, destination)
                                            : d.files->rename(staging, destination);
    }
    // After an exchange the staging name holds the replaced bundle; after a failure the partial copy.
    if (d.files->kind(staging)) (void)d.files->removeTree(staging);
    return copied;
}

// The elevated copy runs "cp -R" into the applications folder, where the bundle keeps its own name.
// A bundle named otherwise is first moved, inside the private extraction folder, to a folder of its
// own under the product's bundle name, so the copy lands where the installation is looked for.
Result<QString> sourceNamedForElevatedCopy(const InstallerDependencies& d, const QString& extractionDir,
                                           const DirectoryEntry& bundle) {
    const QString source = extractionDir + QLatin1Char('/') + bundle.name;
    if (bundle.name == QLatin1String(InstallerService::bundleName)) return source;
    const QString folder = extractionDir + QStringLiteral("/kelpa-elevated-") + newUuidString();
    if (auto made = d.files->createPrivateDirectory(folder); !made) return failure(made.error());
    const QString renamed = folder + QLatin1Char('/') + QLatin1String(InstallerService::bundleName);
    if (auto moved = d.files->rename(source, renamed); !moved) return failure(moved.error());
    return renamed;
}

Result<void> copyWithElevation(const InstallerDependencies& d, const QString& extractionDir,
                               const DirectoryEntry& bundle) {
    auto source = sourceNamedForElevatedCopy(d, extractionDir, bundle);
    if (!source) return failure(InstallerError::permissionDenied().toError());
    // An argument vector: no shell ever reads the paths.
    const QStringList command{QStringLiteral("/bin/cp"), QStringLiteral("-R"), QStringLiteral("--"), *source,
                              d.applicationsDirectory + QLatin1Char('/')};
    if (!d.elevation->run(command)) return failure(InstallerError::permissionDenied().toError());
    return {};
}

// Runs the steps between the creation of the extraction folder and its removal.
Result<void> installFromFolder(const InstallerDependencies& d, const QString& archivePath,
                               const QString& extractionDir) {
    const QStringList arguments{QStringLiteral("-x"), QStringLiteral("-f"), archivePath, QStringLiteral("-C"),
                                extractionDir};
    // The tool reads several archive formats, among them text listings that name files elsewhere on
    // the machine; the release is a ZIP file and nothing else is handed to it.
    if (!startsLikeZip(archivePath)) return failure(InstallerError::extractionFailed().toError());
    auto status = d.processes->run(d.extractionTool, arguments);
    if (!status) return failure(status.error());
    if (*status != 0) return failure(InstallerError::extractionFailed().toError());

    auto entries = d.files->list(extractionDir);
    if (!entries) return failure(entries.error());
    const auto bundle = firstBundle(*entries);
    // The bundle must be a real folder: a link could point anywhere on the machine.
    if (!bundle || bundle->kind != EntryKind::directory) return failure(InstallerError::extractionFailed().toError());

    auto copied = copyIntoPlace(d, extractionDir + QLatin1Char('/') + bundle->name);
    if (copied) return {};
    // Administrator rights help only where rights were missing; a full disk or a failing device
    // would fail the same way and could leave a half-copied bundle over the installed one.
    if (!isPermissionError(copied.error())) return copied;
    return copyWithElevation(d, extractionDir, *bundle);
}

}  // namespace

bool hasAppExtension(const QString& name) {
    // A name that is only ".app" is a hidden file without an extension.
    return name.size() > 4 && name.endsWith(QLatin1String(".app"), Qt::CaseSensitive);
}

Result<void> installBundleFromArchive(const InstallerDependencies& d, const QString& archivePath) {
    // The private folder is checked before every use: one that fails is never used.
    if (auto checked = ensurePrivateFolder(d.temporaryDirectory); !checked) return checked;
    // A new name each time: a folder of that name is never reused.
    const QString extractionDir = d.temporaryDirectory + QStringLiteral("/kelpa-extract-") + newUuidString();
    if (auto made = d.files->createPrivateDirectory(extractionDir); !made) return made;
    auto installed = installFromFolder(d, archivePath, extractionDir);
    (void)d.files->removeTree(extractionDir);
    return installed;
}

}  // namespace kelpa
