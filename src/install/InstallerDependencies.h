#pragma once

#include "install/VerifiedArchive.h"
#include "platform/FileSystemSpace.h"
#include "platform/FileTree.h"
#include "platform/MachineFacts.h"
#include "platform/ProcessRunner.h"
#include "support/ResumeDataLocation.h"
#include "support/Settings.h"

#include <QDateTime>
#include <QDir>
#include <QStandardPaths>
#include <QString>

#include <functional>
#include <memory>

namespace kelpa {

// Where the installer service works and the system facilities it uses. The defaults are the
// product's; tests and tools pass their own folders and facilities.
struct InstallerDependencies {
    QString temporaryDirectory = QDir::tempPath();
    QString applicationsDirectory = settings::applicationsDirectoryURL().toLocalFile();
    // The download's stored resume data, the same file the download manager's store writes.
    QString resumeDataFile = resumeDataFilePath(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation));
    // Extracts with "-x" "--no-same-owner" "-f" "-" "-C" FOLDER, the archive on its standard input.
    QString extractionTool = QStringLiteral("/usr/bin/bsdtar");
    // The archive the verification passed; only a file of that identity is extracted. Shared with
    // the verification in the program; empty, nothing is installed.
    std::shared_ptr<VerifiedArchive> verifiedArchive = std::make_shared<VerifiedArchive>();
    std::shared_ptr<MachineFacts> machine = systemMachineFacts();
    std::shared_ptr<FileSystemSpace> fileSystemSpace = systemFileSystemSpace();
    std::shared_ptr<FileTree> files = systemFileTree();
    std::shared_ptr<ProcessRunner> processes = systemProcessRunner();
    std::shared_ptr<ElevatedCommandRunner> elevation = systemElevatedCommandRunner(processes);
    std::shared_ptr<ApplicationLauncher> launcher = systemApplicationLauncher();
    // The time the ages of leftover staging folders are measured against.
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };
};

}  // namespace kelpa
