#include "install/BundleInstall.h"

#include "flow/InstallerError.h"
#include "install/AdministratorCopyScript.h"
#include "install/BundleSwap.h"
#include "install/InstallerService.h"
#include "install/StagingLeftovers.h"
#include "install/ZipCatalog.h"
#include "platform/FreedMemory.h"
#include "platform/PrivateFolder.h"
#include "platform/ReadOnlyFile.h"
#include "support/Uuid.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <optional>

namespace kelpa {
namespace {

QString bundleDestination(const InstallerDependencies& d) {
    return d.applicationsDirectory + QLatin1Char('/') + QLatin1String(InstallerService::bundleName);
}

Failure extractionFailed() {
    return failure(InstallerError::extractionFailed().toError());
}

Failure cancelledInstall() {
    return failure(posixError(ECANCELED, QStringLiteral("installation cancelled")));
}

// The first entry at the top of the extraction folder with the extension "app", in listing order.
std::optional<DirectoryEntry> firstBundle(const std::vector<DirectoryEntry>& entries) {
    for (const auto& entry : entries) {
        if (hasAppExtension(entry.name)) return entry;
    }
    return std::nullopt;
}

// Whether the open archive is still the file whose digest was verified. The open file cannot become
// another file; a change in place shows in its identity.
bool isVerified(const ReadOnlyFile& archive, const FileIdentity& verified) {
    const auto identity = archive.identity();
    return identity && *identity == verified;
}

// Opens the archive once, for everything that reads it from here on, and makes sure it is the file
// whose digest was verified, not one put under its name since.
Result<ReadOnlyFile> openVerifiedArchive(const QString& archivePath, const FileIdentity& verified) {
    auto archive = ReadOnlyFile::open(archivePath);
    if (!archive || !isVerified(*archive, verified)) return extractionFailed();
    return archive;
}

// Extracts the open archive into a private folder and gives the bundle at its top, its modes the
// archive's own as the rules leave them for who. The archive's catalog comes first: only a ZIP
// archive of files, folders and links whose declared size fits the folder's file system is handed
// to the tool, which reads it from the same open file. The modes are set from the catalog after
// the tool has run, whatever the tool managed to set itself and whatever the umask.
Result<DirectoryEntry> extractBundle(const InstallerDependencies& d, const ReadOnlyFile& archive,
                                     const FileIdentity& verified, const QString& folder, InstalledBy who) {
    auto catalog = readZipCatalog(archive);
    // The reader's index of a large archive is many megabytes, freed now.
    returnFreedMemory();
    if (!catalog) return failure(catalog.error());
    auto space = d.fileSystemSpace->attributesOfFileSystem(folder);
    if (!space) return failure(space.error());
    if (space->freeBytes && catalog->declaredBytes > *space->freeBytes) {
        return failure(
            InstallerError::insufficientDiskSpace(*space->freeBytes, catalog->declaredBytes, QFileInfo(folder).path())
                .toError());
    }
    if (auto rewound = archive.rewind(); !rewound) return failure(rewound.error());
    // Owners recorded in the archive are not taken over: the extracted files are this process's.
    const QStringList arguments{QStringLiteral("-x"), QStringLiteral("--no-same-owner"),
                                QStringLiteral("-f"), QStringLiteral("-"),
                                QStringLiteral("-C"), folder};
    auto status = d.processes->run(d.extractionTool, arguments, &archive);
    if (!status) return failure(status.error());
    if (*status != 0 || !isVerified(archive, verified)) return extractionFailed();

    auto entries = d.files->list(folder);
    if (!entries) return failure(entries.error());
    const auto bundle = firstBundle(*entries);
    // The bundle must be a real folder: a link could point anywhere on the machine.
    if (!bundle || bundle->kind != EntryKind::directory) return extractionFailed();
    const QString source = folder + QLatin1Char('/') + bundle->name;
    if (auto set = d.files->applyModes(source, QFile::encodeName(bundle->name), catalog->modes, who); !set)
        return failure(set.error());
    return *bundle;
}

// Replaces the installation with the bundle at source, with administrator rights: a copy under a
// fresh name in the applications folder takes the old bundle's place, and the old one goes. A
// failure at any step leaves the old installation whole and no copy.
Result<void> replaceWithElevation(const InstallerDependencies& d, const QString& source) {
    // Nobody is left to answer a prompt once the installer is quitting.
    if (isCancelled(d)) return cancelledInstall();
    // The copy is made with administrator rights: no bit in it may let another user change it (a
    // bundle staged for this process may have them).
    if (auto restricted = d.files->restrictModes(source, InstalledBy::administrator); !restricted) return restricted;
    const QString id = newUuidString();
    const QStringList command =
        elevatedReplacementCommand({source, d.applicationsDirectory, QLatin1String(stagingPrefix) + id,
                                    QLatin1String(setAsidePrefix) + id, QLatin1String(InstallerService::bundleName)});
    if (!d.elevation->run(command)) return failure(InstallerError::permissionDenied().toError());
    return {};
}

// The applications folder takes a folder of this process, and no other user can rename anything in
// it: the archive is extracted into that private staging folder beside the installation, and the
// checked bundle takes the installation's place, so a failure at any point leaves the old
// installation as it was and nothing is copied. The caller removes the staging folder, which after
// a swap holds the replaced bundle.
Result<void> installThroughStaging(const InstallerDependencies& d, const ReadOnlyFile& archive,
                                   const FileIdentity& verified, const QString& staging) {
    auto bundle = extractBundle(d, archive, verified, staging, InstalledBy::thisProcess);
    if (!bundle) return failure(bundle.error());
    // Quitting: the extraction has ended, the installation stays as it was.
    if (isCancelled(d)) return cancelledInstall();
    const QString source = staging + QLatin1Char('/') + bundle->name;
    const QString destination = bundleDestination(d);
    if (!d.files->kind(destination)) return d.files->rename(source, destination);
    // An installation this process cannot remove (one an elevated copy left) would stay behind, whole,
    // in the staging folder after a swap: it is replaced with administrator rights instead. Only
    // missing rights lead there; a failing device fails the installation.
    auto removable = d.files->canRemoveTree(destination);
    if (!removable) return failure(removable.error());
    if (!*removable) return replaceWithElevation(d, source);
    return swapIntoPlace(*d.files, source, destination, d.applicationsDirectory);
}

// Stages in the applications folder when a folder of this process can be made there and no other
// user can rename what is inside: the staging folder then keeps its name up to the final rename.
// None when the private folder's way is to be taken; the result of the installation otherwise.
std::optional<Result<void>> installInApplicationsFolder(const InstallerDependencies& d, const ReadOnlyFile& archive,
                                                        const FileIdentity& verified) {
    auto closed = isClosedToOthers(d.applicationsDirectory);
    // A folder that is not there is no question of rights: the error names it.
    if (!closed && isMissingFolderError(closed.error()))
        return Result<void>(failure(InstallerError::applicationsFolderMissing(d.applicationsDirectory).toError()));
    if (!closed) return Result<void>(failure(closed.error()));
    if (!*closed) return std::nullopt;
    const QString stagingName = QLatin1String(stagingPrefix) + newUuidString();
    auto staged = d.files->createPrivateSubdirectory(d.applicationsDirectory, stagingName);
    if (!staged) {
        // Administrator rights help only where rights were missing; a full disk or a failing device
        // would fail the same way with them.
        if (isPermissionError(staged.error())) return std::nullopt;
        return staged;
    }
    const QString staging = d.applicationsDirectory + QLatin1Char('/') + stagingName;
    auto installed = installThroughStaging(d, archive, verified, staging);
    (void)d.files->removeTree(staging);
    return installed;
}

}  // namespace

bool hasAppExtension(const QString& name) {
    // A name that is only ".app" is a hidden file without an extension.
    return name.size() > 4 && name.endsWith(QLatin1String(".app"), Qt::CaseSensitive);
}

Result<void> installBundleFromArchive(const InstallerDependencies& d, const QString& archivePath,
                                      const FileIdentity& verified) {
    if (isCancelled(d)) return cancelledInstall();
    auto archive = openVerifiedArchive(archivePath, verified);
    if (!archive) return failure(archive.error());

    // Staging folders an installer stopped part-way left behind go first. A new name each time: a
    // folder of that name is never reused.
    removeLeftoverStaging(d.applicationsDirectory, d.now());
    if (auto installed = installInApplicationsFolder(d, *archive, verified)) return *installed;

    // The plain installation is refused, or the applications folder is open to other users: the
    // archive is extracted into a private folder in the temporary folder and put in place with
    // administrator rights. The private folder is checked before every use: one that fails is
    // never used.
    auto work = d.temporaryDirectory.use();
    if (!work) return failure(work.error());
    const QString extractionDir = *work + QStringLiteral("/kelpa-extract-") + newUuidString();
    if (auto made = d.files->createPrivateDirectory(extractionDir); !made) return made;
    auto installed = [&]() -> Result<void> {
        auto bundle = extractBundle(d, *archive, verified, extractionDir, InstalledBy::administrator);
        if (!bundle) return failure(bundle.error());
        return replaceWithElevation(d, extractionDir + QLatin1Char('/') + bundle->name);
    }();
    (void)d.files->removeTree(extractionDir);
    return installed;
}

}  // namespace kelpa
