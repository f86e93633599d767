// The removal and the creation of private folders against a second user who swaps a folder of the
// installer's names for a link while they run: a root-owned file the link points to keeps its mode
// and its content.
#include "platform/FileTree.h"
#include "platform/linux/TreeRemoval.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <functional>

namespace kelpa {
namespace {

constexpr uid_t otherUser = 65534;  // "nobody"

mode_t modeOf(const QByteArray& path) {
    struct stat info {};
    return lstat(path.constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A child process acting as the other user: over and over it makes a folder under the leftover
// name without owner rights (so the removal wants to give them back) and then puts a link to the
// target in its place. Only system calls run in the child.
pid_t startSwapper(const QByteArray& folder, const QByteArray& target) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (setgid(otherUser) != 0 || setuid(otherUser) != 0) _exit(2);
    const int dir = open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) _exit(3);
    for (;;) {
        mkdirat(dir, "kelpa-extract-1", 0);
        fchmodat(dir, "kelpa-extract-1", 0077, 0);
        renameat(dir, "kelpa-extract-1", dir, "aside");
        symlinkat(target.constData(), dir, "kelpa-extract-1");
        unlinkat(dir, "aside", AT_REMOVEDIR);
        unlinkat(dir, "kelpa-extract-1", 0);
    }
}

struct RacedOperation {
    const char* name;
    // One attempt on the entry "kelpa-extract-1" of the folder (open as dir, at path).
    std::function<void(int dir, const QString& path)> attempt;
};

class TreeRaceTest : public ::testing::TestWithParam<RacedOperation> {};

TEST_P(TreeRaceTest, ALinkSwappedInForAFolderNeverChangesWhatItPointsTo) {
    if (geteuid() != 0) GTEST_SKIP() << "a second user needs root";
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    ASSERT_EQ(chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
    // The other user's own temporary folder, in which the removal works as root.
    const QByteArray folder = QFile::encodeName(root.filePath(QStringLiteral("tmp")));
    ASSERT_EQ(mkdir(folder.constData(), 0755), 0);
    ASSERT_EQ(chown(folder.constData(), otherUser, otherUser), 0);
    // A file of root's that only root may read.
    const QByteArray secretFolder = QFile::encodeName(root.filePath(QStringLiteral("secret")));
    ASSERT_EQ(mkdir(secretFolder.constData(), 0755), 0);
    const QByteArray target = secretFolder + "/key";
    {
        QFile key(QFile::decodeName(target));
        ASSERT_TRUE(key.open(QIODevice::WriteOnly));
        key.write("private");
    }
    ASSERT_EQ(chmod(target.constData(), 0600), 0);

    const pid_t swapper = startSwapper(folder, target);
    ASSERT_GT(swapper, 0);
    const int dir = open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    // Without the fix the link was followed within a few hundred attempts; the bound is generous.
    QElapsedTimer timer;
    timer.start();
    int attempts = 0;
    while (timer.elapsed() < 1500 && modeOf(target) == 0600) {
        GetParam().attempt(dir, QFile::decodeName(folder) + QStringLiteral("/kelpa-extract-1"));
        ++attempts;
    }
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    close(dir);

    EXPECT_EQ(modeOf(target), 0600u) << "after " << attempts << " removals";
    QFile key(QFile::decodeName(target));
    ASSERT_TRUE(key.open(QIODevice::ReadOnly));
    EXPECT_EQ(key.readAll(), QByteArray("private"));
    EXPECT_GT(attempts, 100);
}

const RacedOperation racedOperations[] = {
    {"Removal", [](int dir, const QString&) { (void)removeEntryWithoutFollowing(dir, "kelpa-extract-1"); }},
    {"PrivateFolderCreation",
     [](int dir, const QString& path) {
         (void)systemFileTree()->createPrivateDirectory(path);
         (void)removeEntryWithoutFollowing(dir, "kelpa-extract-1");
     }},
};

INSTANTIATE_TEST_SUITE_P(Operations, TreeRaceTest, ::testing::ValuesIn(racedOperations),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace kelpa
