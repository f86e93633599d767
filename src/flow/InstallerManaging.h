#pragma once

#include "flow/DownloadedArchive.h"
#include "support/Result.h"

#include <QCoroTask>
#include <QUrl>

namespace kelpa {

// Machine checks, installation, launch and disposal of the archive. Called on the main thread;
// asynchronous operations do their work on the thread pool and resume on the main thread.
class InstallerManaging {
public:
    virtual ~InstallerManaging() = default;

    // Fails with InstallerError::insufficientDiskSpace(available) or the free-space query's error.
    virtual QCoro::Task<Result<void>> checkDiskSpace(qint64 requiredBytes) = 0;
    // Fails with InstallerError::unsupportedChip. Runs on the caller's thread.
    virtual Result<void> checkChipSupport() = 0;
    // Extracts the archive and copies the application into place; the archive is left where it is.
    // Only a file that still has the archive's identity is installed: any other file under its name
    // fails with InstallerError::extractionFailed.
    virtual QCoro::Task<Result<void>> installApp(DownloadedArchive archive) = 0;
    // Asks the system to open the installed application; does not wait for it.
    virtual void launchInstalledApp() = 0;
    // Deletes the archive and the stored resume data; never fails.
    virtual void removeDownloadedFile(QUrl archive) = 0;
    // For quitting: an installation under way starts no further step (the extraction or copy already
    // running ends by itself, so the old installation stays or the new one is whole), never asks for
    // administrator rights, and fails with a cancellation error; later ones fail the same way.
    virtual void cancelInstall() = 0;
};

}  // namespace kelpa
