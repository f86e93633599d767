#pragma once

// A sandbox for the installer service: a temporary folder, an applications folder and a folder
// "outside" that nothing may touch, all inside one test folder, with the real platform facilities.
#include "ZipFixture.h"

#include "flow/DownloadedArchive.h"
#include "install/InstallerDependencies.h"
#include "platform/ProcessRunner.h"

#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace kelpa::test {

// Runs the elevated command's argument vector itself, without a prompt, as the real user of the
// process: when the test has given up its rights for a while (AsUnprivilegedUser), the child takes
// them back, as the system's elevation tool would.
class DirectElevation final : public ElevatedCommandRunner {
public:
    Result<void> run(const QStringList& command) override;
    int calls() const { return m_calls.load(); }
    QStringList lastCommand() const;

private:
    std::atomic<int> m_calls{0};
    mutable QMutex m_mutex;
    QStringList m_last;
};

// The real process runner, also noting each program started, whether it was given a file as its
// standard input, and the permission bits the folder named by the last argument had at that moment.
// A hook may act just before each start.
class RecordingProcessRunner final : public ProcessRunner {
public:
    struct Call {
        QString program;
        QStringList arguments;
        int lastArgumentMode = -1;
        bool hadInput = false;
    };
    Result<int> run(const QString& program, const QStringList& arguments,
                    const ReadOnlyFile* standardInput = nullptr) override;
    std::vector<Call> calls() const;
    std::function<void()> beforeRun;

private:
    std::shared_ptr<ProcessRunner> m_real = systemProcessRunner();
    mutable QMutex m_mutex;
    std::vector<Call> m_calls;
};

// For its lifetime the whole process acts as the user "nobody" (effective ids only); the real ids
// stay root's, so the rights come back at the end. Only for root.
class AsUnprivilegedUser {
public:
    static constexpr unsigned id = 65534;
    AsUnprivilegedUser();
    ~AsUnprivilegedUser();
    AsUnprivilegedUser(const AsUnprivilegedUser&) = delete;
    AsUnprivilegedUser& operator=(const AsUnprivilegedUser&) = delete;
};

bool isRoot();

// A tmpfs of the given size ("1m") mounted on a folder for its lifetime. Only for root.
class SmallFileSystem {
public:
    SmallFileSystem(QString at, const QString& size);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return m_mounted; }
    // Bytes in use on it now.
    qint64 usedBytes() const;

private:
    QString m_at;
    bool m_mounted = false;
};

// The text of a bundle's "Contents/Resources/version.txt", empty when there is none.
QString versionOf(const QString& bundle);

// One entry of a folder tree as a comparable text: kind, permission bits, and contents or link text.
using TreeSnapshot = QMap<QString, QString>;
TreeSnapshot snapshotTree(const QString& root);

class InstallFixture : public ::testing::Test {
public:
    void SetUp() override;

    QString path(const QString& relative) const { return m_root.path() + QLatin1Char('/') + relative; }
    QString installedBundle() const { return dependencies.applicationsDirectory + QStringLiteral("/kelpa.app"); }
    // Puts a previous installation in place: version "old" and a file only it has.
    void installPreviousVersion();
    // Writes an archive into the test folder and gives its path.
    QString archive(const QString& name, const std::vector<ZipEntry>& entries);
    // Takes the archive's identity, as the transfer does when it hands the archive over, then runs
    // installApp to its end with that value.
    Result<void> install(const QString& archivePath);
    void verify(const QString& archivePath);
    // The archive value the flow would hand over: this path with the identity verify() took (none
    // taken: an identity no file has).
    DownloadedArchive delivered(const QString& archivePath) const;
    Result<void> installVerified(const QString& archivePath);

    // Folders the installer leaves behind: "kelpa-extract-…" in the temporary folder and staging
    // names in the applications folder.
    QStringList leftovers() const;
    // Everything in the test folder outside the temporary and applications folders and the archives.
    TreeSnapshot outside() const { return snapshotTree(path(QStringLiteral("outside"))); }

    QTemporaryDir m_root;
    std::shared_ptr<DirectElevation> elevation = std::make_shared<DirectElevation>();
    std::shared_ptr<RecordingProcessRunner> processes = std::make_shared<RecordingProcessRunner>();
    InstallerDependencies dependencies;
    std::optional<FileIdentity> verifiedIdentity;
};

// The kind of installer failure, or "ok", or "platform:<domain>:<code>" for any other error.
std::string describe(const Result<void>& result);

}  // namespace kelpa::test
