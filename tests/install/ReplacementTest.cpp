// Replacing an installation when a system call fails or the installer stops part-way: only a missing
// right asks for administrator rights, a failing swap puts the old bundle back, and an installer
// stopped at any step leaves the old bundle or the new one, which the next launch never removes.
// Failures are injected through the file tree the installer is given; a real file system without the
// one-step swap (ext2) and a second user renaming folders in the applications folder run as root.
#include "InstallFixture.h"

#include "install/StagingLeftovers.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>

namespace kelpa::test {
namespace {

// The real file tree, with a hook asked before each call: an errno it gives fails that call, which
// then changes nothing.
class FaultyFileTree final : public FileTree {
public:
    std::function<std::optional<int>(const char* operation)> fault;

    Result<void> createPrivateDirectory(const QString& path) override {
        if (auto e = injected("createPrivateDirectory", path)) return *e;
        return m_real->createPrivateDirectory(path);
    }
    Result<void> createPrivateSubdirectory(const QString& parent, const QString& name) override {
        if (auto e = injected("createPrivateSubdirectory", parent)) return *e;
        return m_real->createPrivateSubdirectory(parent, name);
    }
    Result<std::vector<DirectoryEntry>> list(const QString& path) override {
        if (auto e = injected("list", path)) return *e;
        return m_real->list(path);
    }
    std::optional<EntryKind> kind(const QString& path) override { return m_real->kind(path); }
    Result<void> copyTree(const QString& source, const QString& destination) override {
        if (auto e = injected("copyTree", source)) return *e;
        return m_real->copyTree(source, destination);
    }
    Result<void> restrictModes(const QString& path, InstalledBy who) override {
        if (auto e = injected("restrictModes", path)) return *e;
        return m_real->restrictModes(path, who);
    }
    Result<void> applyModes(const QString& path, const QByteArray& name, const EntryModes& modes,
                            InstalledBy who) override {
        if (auto e = injected("applyModes", path)) return *e;
        return m_real->applyModes(path, name, modes, who);
    }
    Result<bool> canRemoveTree(const QString& path) override {
        if (auto e = injected("canRemoveTree", path)) return *e;
        return m_real->canRemoveTree(path);
    }
    Result<void> rename(const QString& from, const QString& to) override {
        if (auto e = injected("rename", from)) return *e;
        return m_real->rename(from, to);
    }
    Result<void> exchange(const QString& first, const QString& second) override {
        if (auto e = injected("exchange", first)) return *e;
        return m_real->exchange(first, second);
    }
    Result<void> removeTree(const QString& path) override {
        if (auto e = injected("removeTree", path)) return *e;
        return m_real->removeTree(path);
    }

private:
    std::optional<Failure> injected(const char* operation, const QString& path) {
        if (!fault) return std::nullopt;
        const auto code = fault(operation);
        if (!code) return std::nullopt;
        return failure(posixError(*code, path));
    }
    std::shared_ptr<FileTree> m_real = systemFileTree();
};

using Install = InstallFixture;

class Replacement : public InstallFixture {
public:
    void SetUp() override {
        InstallFixture::SetUp();
        dependencies.files = files;
    }
    // The launch clean-up of the next run, alone: every leftover of this user goes at once.
    void nextLaunch() { removeLeftoverStaging(dependencies.applicationsDirectory, dependencies.now(), true); }

    std::shared_ptr<FaultyFileTree> files = std::make_shared<FaultyFileTree>();
};

// A failure that missing rights did not cause fails the installation as it is, with no administrator
// prompt: rights would not help, and a copy over the old bundle must not follow.
struct FailedCall {
    const char* name;
    const char* operation;
    int error;
};

class AFailedCall : public Replacement, public ::testing::WithParamInterface<FailedCall> {};

TEST_P(AFailedCall, IsReportedWithoutElevationAndKeepsTheOldBundle) {
    installPreviousVersion();
    const TreeSnapshot before = snapshotTree(installedBundle());
    files->fault = [](const char* operation) -> std::optional<int> {
        if (std::string(operation) == GetParam().operation) return GetParam().error;
        return std::nullopt;
    };
    EXPECT_EQ(describe(install(archive(QStringLiteral("release.zip"), bundleEntries()))),
              "platform:POSIX:" + std::to_string(GetParam().error));
    EXPECT_EQ(elevation->calls(), 0);
    EXPECT_EQ(snapshotTree(installedBundle()), before);
    files->fault = nullptr;
    EXPECT_EQ(leftovers(), QStringList{});
}

INSTANTIATE_TEST_SUITE_P(Errors, AFailedCall,
                         ::testing::Values(FailedCall{"RemovabilityEio", "canRemoveTree", EIO},
                                           FailedCall{"RemovabilityEnospc", "canRemoveTree", ENOSPC},
                                           FailedCall{"StagingFolderEio", "createPrivateSubdirectory", EIO},
                                           FailedCall{"StagingFolderEnospc", "createPrivateSubdirectory", ENOSPC}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A refused staging folder is the one failure that leads to the elevated replacement.
TEST_F(Replacement, ARefusedStagingFolderIsReplacedWithElevation) {
    installPreviousVersion();
    files->fault = [](const char* operation) -> std::optional<int> {
        if (std::string(operation) == "createPrivateSubdirectory") return EACCES;
        return std::nullopt;
    };
    ASSERT_EQ(describe(install(archive(QStringLiteral("release.zip"), bundleEntries()))), "ok");
    EXPECT_EQ(elevation->calls(), 1);
    EXPECT_EQ(versionOf(installedBundle()), QStringLiteral("new"));
    EXPECT_FALSE(QFile::exists(installedBundle() + QStringLiteral("/Contents/old-only.txt")));
    EXPECT_EQ(leftovers(), QStringList{});
}

// The file system refuses the one-step swap, and the renames that stand in for it fail in turn: the
// old bundle is put back, and where even that fails it waits under its set-aside name, outside the
// staging folder, until the next launch puts it back.
struct FailingRenames {
    const char* name;
    std::vector<int> failing;  // which renames fail, counted from 1
    std::string expected;
    bool oldBackAtOnce;  // the old bundle is in place before the next launch
};

class RefusedSwap : public Replacement, public ::testing::WithParamInterface<FailingRenames> {};

TEST_P(RefusedSwap, NeverLosesTheOldBundle) {
    installPreviousVersion();
    const TreeSnapshot before = snapshotTree(installedBundle());
    int renames = 0;
    files->fault = [&](const char* operation) -> std::optional<int> {
        const std::string op = operation;
        if (op == "exchange") return EOPNOTSUPP;
        if (op != "rename") return std::nullopt;
        ++renames;
        for (int failing : GetParam().failing) {
            if (failing == renames) return EIO;
        }
        return std::nullopt;
    };
    EXPECT_EQ(describe(install(archive(QStringLiteral("release.zip"), bundleEntries()))), GetParam().expected);
    files->fault = nullptr;
    EXPECT_EQ(elevation->calls(), 0);
    if (GetParam().oldBackAtOnce) {
        EXPECT_EQ(snapshotTree(installedBundle()), before);
    }
    nextLaunch();
    if (GetParam().expected == "ok") {
        EXPECT_EQ(versionOf(installedBundle()), QStringLiteral("new"));
    } else {
        EXPECT_EQ(snapshotTree(installedBundle()), before);
    }
    EXPECT_EQ(leftovers(), QStringList{});
}

INSTANTIATE_TEST_SUITE_P(Renames, RefusedSwap,
                         ::testing::Values(FailingRenames{"NoneFails", {}, "ok", false},
                                           FailingRenames{"SettingTheOldAsideFails", {1}, "platform:POSIX:5", true},
                                           FailingRenames{"PlacingTheNewFails", {2}, "platform:POSIX:5", true},
                                           FailingRenames{
                                               "PlacingTheNewAndPuttingBackFail", {2, 3}, "platform:POSIX:5", false}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// The installer stops for good after each step that changes something (as after SIGKILL: nothing
// later happens), the one-step swap refused. The next launch then finds the old bundle or the new
// one, whole, and nothing else; the next installation works.
TEST_F(Replacement, StoppedAtAnyStepLeavesTheOldBundleOrTheNewOne) {
    const QString zip = archive(QStringLiteral("release.zip"), bundleEntries());
    verify(zip);
    installPreviousVersion();
    const TreeSnapshot old = snapshotTree(installedBundle());
    ASSERT_EQ(describe(installVerified(zip)), "ok");
    const TreeSnapshot fresh = snapshotTree(installedBundle());
    int outcomes[2] = {0, 0};
    for (int stopAfter = 0;; ++stopAfter) {
        ASSERT_TRUE(QDir(installedBundle()).removeRecursively());
        installPreviousVersion();
        int changes = 0;
        bool stopped = false;
        files->fault = [&](const char* operation) -> std::optional<int> {
            const std::string op = operation;
            if (op == "exchange") return EOPNOTSUPP;
            if (op == "list" || op == "canRemoveTree") return stopped ? std::optional<int>(EINTR) : std::nullopt;
            if (changes++ >= stopAfter) stopped = true;
            return stopped ? std::optional<int>(EINTR) : std::nullopt;
        };
        (void)installVerified(zip);
        files->fault = nullptr;
        nextLaunch();
        const TreeSnapshot now = snapshotTree(installedBundle());
        EXPECT_TRUE(now == old || now == fresh) << "stopped after " << stopAfter << " changes";
        ++outcomes[now == fresh ? 1 : 0];
        EXPECT_EQ(leftovers(), QStringList{}) << "stopped after " << stopAfter << " changes";
        if (!stopped) break;
    }
    EXPECT_GT(outcomes[0], 0);
    EXPECT_GT(outcomes[1], 0);
    EXPECT_EQ(describe(installVerified(zip)), "ok");
    EXPECT_EQ(snapshotTree(installedBundle()), fresh);
}

// A file system without the one-step swap (ext2): the renames stand in for it, and the old bundle is
// gone afterwards with everything only it had.
TEST_F(Install, OnAFileSystemWithoutTheSwapTheRenamesReplaceTheBundle) {
    if (!isRoot()) GTEST_SKIP() << "mounting an image needs root";
    const QString image = path(QStringLiteral("apps.ext2"));
    ASSERT_EQ(QProcess::execute(QStringLiteral("mkfs.ext2"),
                                {QStringLiteral("-q"), QStringLiteral("-F"), image, QStringLiteral("4096")}),
              0);
    ASSERT_EQ(QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image,
                                                          dependencies.applicationsDirectory}),
              0);
    const auto unmount =
        qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {dependencies.applicationsDirectory}); });
    ASSERT_TRUE(QDir(dependencies.applicationsDirectory + QStringLiteral("/lost+found")).removeRecursively());
    installPreviousVersion();
    ASSERT_EQ(describe(install(archive(QStringLiteral("release.zip"), bundleEntries()))), "ok");
    EXPECT_EQ(versionOf(installedBundle()), QStringLiteral("new"));
    EXPECT_FALSE(QFile::exists(installedBundle() + QStringLiteral("/Contents/old-only.txt")));
    EXPECT_EQ(leftovers(), QStringList{});
}

// A second user who may write the applications folder (open to all, not sticky) renames each folder
// of root's that appears there aside and puts one of their own, holding their own bundle, under its
// name, over and over, while root installs. Nothing of theirs is ever installed. Only system calls
// run in the child.
pid_t startStagingSwapper(const QByteArray& applications) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (setgid(AsUnprivilegedUser::id) != 0 || setuid(AsUnprivilegedUser::id) != 0) _exit(2);
    const int dir = open(applications.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) _exit(3);
    for (unsigned round = 0;; ++round) {
        DIR* listing = fdopendir(dup(dir));
        if (!listing) _exit(4);
        rewinddir(listing);  // the copy of the descriptor shares the position the last round left
        while (const dirent* entry = readdir(listing)) {
            struct stat info {};
            if (strncmp(entry->d_name, ".kelpa-", 7) != 0) continue;
            if (fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_uid != 0) continue;
            char stolen[32];
            snprintf(stolen, sizeof stolen, "stolen-%u", round);
            if (renameat(dir, entry->d_name, dir, stolen) != 0) continue;
            if (mkdirat(dir, entry->d_name, 0777) != 0) continue;
            const int theirs = openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY);
            if (theirs < 0) continue;
            for (const char* folder : {"kelpa.app", "new", "kelpa.app/Contents", "new/Contents"})
                mkdirat(theirs, folder, 0777);
            for (const char* file : {"kelpa.app/Contents/theirs", "new/Contents/theirs"}) {
                const int fd = openat(theirs, file, O_WRONLY | O_CREAT, 0666);
                if (fd >= 0) close(fd);
            }
            close(theirs);
        }
        closedir(listing);
    }
}

TEST_F(Install, AnotherUserRenamingTheStagingFolderNeverGetsTheirBundleInstalled) {
    if (!isRoot()) GTEST_SKIP() << "a second user needs root";
    ASSERT_EQ(chmod(QFile::encodeName(m_root.path()).constData(), 0755), 0);
    const QByteArray applications = QFile::encodeName(dependencies.applicationsDirectory);
    ASSERT_EQ(chmod(applications.constData(), 0777), 0);
    installPreviousVersion();
    const QString zip = archive(QStringLiteral("release.zip"), bundleEntries());
    verify(zip);
    ASSERT_EQ(describe(installVerified(zip)), "ok") << "undisturbed, the installation works";

    const pid_t swapper = startStagingSwapper(applications);
    ASSERT_GT(swapper, 0);
    QElapsedTimer timer;
    timer.start();
    int attempts = 0;
    int installed = 0;
    bool theirsInstalled = false;
    while (timer.elapsed() < 3000 && !theirsInstalled) {
        ++attempts;
        if (describe(installVerified(zip)) != "ok") continue;
        ++installed;
        for (const auto& [entry, what] : snapshotTree(installedBundle()).asKeyValueRange()) {
            if (entry.endsWith(QStringLiteral("theirs"))) theirsInstalled = true;
        }
        struct stat info {};
        if (lstat(QFile::encodeName(installedBundle()).constData(), &info) != 0 || info.st_uid != 0)
            theirsInstalled = true;
        if (versionOf(installedBundle()) != QStringLiteral("new")) theirsInstalled = true;
    }
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    EXPECT_FALSE(theirsInstalled) << "after " << attempts << " installations";
    EXPECT_GT(attempts, 5);
    std::cout << attempts << " installations, " << installed << " completed\n";
}

}  // namespace
}  // namespace kelpa::test
