#pragma once

#include "flow/InstallerManaging.h"
#include "install/InstallerDependencies.h"

namespace kelpa {

// Machine checks, installation of the application bundle, its launch, and disposal of the archive.
// Keeps no state between calls. Called on the main thread; checkDiskSpace() and installApp() do
// their work on the global thread pool and resume on the caller's thread.
class InstallerService final : public InstallerManaging {
public:
    static constexpr auto bundleName = "kelpa.app";

    explicit InstallerService(InstallerDependencies dependencies = {});

    QCoro::Task<Result<void>> checkDiskSpace(qint64 requiredBytes) override;
    Result<void> checkChipSupport() override;
    QCoro::Task<Result<void>> installApp(DownloadedArchive archive) override;
    void launchInstalledApp() override;
    void removeDownloadedFile(QUrl archive) override;
    void cancelInstall() override;

private:
    // Declared first: the dependencies are built holding it.
    std::shared_ptr<std::atomic<bool>> m_cancelled = std::make_shared<std::atomic<bool>>(false);
    // Shared with the pool thread of a running call, so the work never outlives what it uses.
    std::shared_ptr<const InstallerDependencies> m_dependencies;
};

}  // namespace kelpa
