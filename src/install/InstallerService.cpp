#include "install/InstallerService.h"

#include "flow/InstallerError.h"
#include "install/BundleExecutable.h"
#include "install/BundleInstall.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace kelpa {

namespace {
InstallerDependencies withCancellation(InstallerDependencies dependencies,
                                       std::shared_ptr<const std::atomic<bool>> flag) {
    dependencies.cancelled = std::move(flag);
    return dependencies;
}
}  // namespace

InstallerService::InstallerService(InstallerDependencies dependencies)
    : m_dependencies(
          std::make_shared<const InstallerDependencies>(withCancellation(std::move(dependencies), m_cancelled))) {}

Result<void> InstallerService::checkChipSupport() {
    // Exactly 1 passes; no answer and every other value fail.
    const auto capability = m_dependencies->machine->processorCapability();
    if (capability != 1) return failure(InstallerError::unsupportedChip().toError());
    return {};
}

namespace {

// The folder itself, or the closest of its parents that exists (a folder made only when first used).
QString nearestExistingFolder(const QString& folder) {
    QString path = QDir::cleanPath(folder.isEmpty() ? QStringLiteral("/") : folder);
    while (!QFileInfo(path).isDir() && path != QLatin1String("/")) path = QFileInfo(path).path();
    return path;
}

// The pool work is started outside the coroutines: the futures are made in plain functions and only
// awaited there, which keeps lambda captures out of the coroutine frames.
QFuture<Result<void>> startDiskSpaceCheck(std::shared_ptr<const InstallerDependencies> dependencies,
                                          qint64 requiredBytes) {
    return QtConcurrent::run([dependencies = std::move(dependencies), requiredBytes]() -> Result<void> {
        // Where the files land: the private folder (download, extraction) and the applications
        // folder (the copy), each measured at the nearest folder that exists already.
        for (const QString& folder : {dependencies->temporaryDirectory.path(), dependencies->applicationsDirectory}) {
            const QString measured = nearestExistingFolder(folder);
            auto attributes = dependencies->fileSystemSpace->attributesOfFileSystem(measured);
            if (!attributes) return failure(attributes.error());
            const qint64 available = attributes->freeBytes.value_or(0);
            if (available < requiredBytes)
                return failure(InstallerError::insufficientDiskSpace(available, requiredBytes, measured).toError());
        }
        return {};
    });
}

QFuture<Result<void>> startInstall(std::shared_ptr<const InstallerDependencies> dependencies,
                                   DownloadedArchive archive) {
    return QtConcurrent::run([dependencies = std::move(dependencies), archive = std::move(archive)] {
        return installBundleFromArchive(*dependencies, archive.file.toLocalFile(), archive.identity);
    });
}

}  // namespace

QCoro::Task<Result<void>> InstallerService::checkDiskSpace(qint64 requiredBytes) {
    auto running = startDiskSpaceCheck(m_dependencies, requiredBytes);
    co_return co_await running;
}

QCoro::Task<Result<void>> InstallerService::installApp(DownloadedArchive archive) {
    auto running = startInstall(m_dependencies, std::move(archive));
    co_return co_await running;
}

void InstallerService::launchInstalledApp() {
    const QString bundle = m_dependencies->applicationsDirectory + QLatin1Char('/') + QLatin1String(bundleName);
    // Whether the application starts is not observed; nothing installed means nothing to start.
    if (auto program = bundleExecutablePath(bundle)) {
        (void)m_dependencies->launcher->launchDetached(*program, QStringLiteral("/"));
    }
}

void InstallerService::cancelInstall() {
    m_cancelled->store(true);
}

void InstallerService::removeDownloadedFile(QUrl archive) {
    // Housekeeping: each deletion that fails is ignored. The resume data goes at once, since the next
    // transfer may write it. The archive is hundreds of MiB, whose unlink can hold the caller for a
    // tenth of a second, so it goes on the thread pool (which the application waits for at exit).
    QFile::remove(m_dependencies->resumeDataFile);
    const QString path = archive.toLocalFile();
    if (!path.isEmpty()) QThreadPool::globalInstance()->start([path] { QFile::remove(path); });
}

}  // namespace kelpa
