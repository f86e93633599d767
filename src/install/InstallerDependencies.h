#pragma once

#include "platform/FileSystemSpace.h"
#include "platform/FileTree.h"
#include "platform/MachineFacts.h"
#include "platform/PrivateFolder.h"
#include "platform/ProcessRunner.h"
#include "support/ResumeDataLocation.h"
#include "support/Settings.h"

#include <QDateTime>
#include <QDir>
#include <QStandardPaths>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace kelpa {

// Where the installer service works and the system facilities it uses. The defaults are the
// product's; tests and tools pass their own folders and facilities.
struct InstallerDependencies {
    // The installer's private work folder, decided at each use, where extraction folders are made.
    WorkFolder temporaryDirectory;
    QString applicationsDirectory = settings::applicationsDirectoryURL().toLocalFile();
    // The download's stored resume data, the same file the download manager's store writes.
    QString resumeDataFile = resumeDataFilePath(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation));
    // Extracts with "-x" "--no-same-owner" "-f" "-" "-C" FOLDER, the archive on its standard input.
    QString extractionTool = QStringLiteral("/usr/bin/bsdtar");
    std::shared_ptr<MachineFacts> machine = systemMachineFacts();
    std::shared_ptr<FileSystemSpace> fileSystemSpace = systemFileSystemSpace();
    std::shared_ptr<FileTree> files = systemFileTree();
    std::shared_ptr<ProcessRunner> processes = systemProcessRunner();
    std::shared_ptr<ElevatedCommandRunner> elevation = systemElevatedCommandRunner(processes);
    std::shared_ptr<ApplicationLauncher> launcher = systemApplicationLauncher();
    // The time the ages of leftover staging folders are measured against.
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };
    // Set by the installer service when the installation is to start no further step.
    std::shared_ptr<const std::atomic<bool>> cancelled;
};

inline bool isCancelled(const InstallerDependencies& dependencies) {
    return dependencies.cancelled && dependencies.cancelled->load();
}

}  // namespace kelpa
