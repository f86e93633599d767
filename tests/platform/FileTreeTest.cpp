// The file-tree facility on real folders: copies keep links and permission bits, nothing follows a
// link, removal gets through folders without write permission, the swap of two entries.
#include "platform/FileTree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace kelpa {
namespace {

// Runs the system's file-tree facility on real folders under a temporary root that is new for each
// test. The fixture's helpers build the trees and read them back with lstat and readlink, so links
// and modes are seen as they are on disk rather than as the facility reports them. Refusals are
// checked by their errno value. Some tests change the umask, the effective user or the descriptor
// limit, which belong to the whole process; they put these back before they judge the result.
class FileTreeTest : public ::testing::Test {
public:
    void SetUp() override { ASSERT_TRUE(root.isValid()); }
    QString path(const QString& relative) const { return root.path() + QLatin1Char('/') + relative; }
    // Makes missing parent folders too. It returns void because the ASSERT macros leave a function
    // with a plain return; that ends the helper, not the test that called it.
    void file(const QString& relative, const QByteArray& bytes, mode_t mode) {
        QDir().mkpath(QFileInfo(path(relative)).path());
        QFile out(path(relative));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        out.close();
        // The mode is set last and by chmod, which the umask does not touch. Bits such as 04777
        // would not survive otherwise, since writing to a file can clear its set-user-id bit.
        ASSERT_EQ(chmod(QFile::encodeName(path(relative)).constData(), mode), 0);
    }
    // The target is stored as given and need not exist; a relative one is resolved from the folder
    // that holds the link.
    void link(const QString& relative, const char* target) {
        ASSERT_EQ(symlink(target, QFile::encodeName(path(relative)).constData()), 0);
    }
    // Gives the type bits along with the permissions, so callers mask with 07777 or ask S_ISLNK. A
    // link is described itself, not its target, and an entry that cannot be examined gives 0.
    mode_t mode(const QString& relative) const {
        struct stat info {};
        if (lstat(QFile::encodeName(path(relative)).constData(), &info) != 0) return 0;
        return info.st_mode;
    }
    // readlink writes no terminating zero, so the array is built from the returned length. A
    // failure gives an empty array.
    QByteArray linkText(const QString& relative) const {
        char target[4096];
        const ssize_t n = readlink(QFile::encodeName(path(relative)).constData(), target, sizeof target);
        return n < 0 ? QByteArray() : QByteArray(target, n);
    }
    // A file that cannot be opened reads as empty, so comparing with text that is not empty also
    // proves that the file exists.
    QByteArray contents(const QString& relative) const {
        QFile in(path(relative));
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    }

    QTemporaryDir root;
    std::shared_ptr<FileTree> tree = systemFileTree();
};

TEST_F(FileTreeTest, CopyKeepsLinksAsLinksAndPermissionBits) {
    file(QStringLiteral("src/bin/tool"), "#!/bin/sh\n", 0755);
    file(QStringLiteral("src/private"), "secret", 0600);
    file(QStringLiteral("src/readonly/inside"), "x", 0444);
    // The folder loses its write bits only after its file is in place. The copy faces the same
    // order: an unprivileged process could not fill dst/readonly once it had mode 0555.
    ASSERT_EQ(chmod(QFile::encodeName(path(QStringLiteral("src/readonly"))).constData(), 0555), 0);
    file(QStringLiteral("outside/target"), "outside", 0644);
    link(QStringLiteral("src/relative"), "bin/tool");
    link(QStringLiteral("src/absolute"), QFile::encodeName(path(QStringLiteral("outside"))).constData());
    link(QStringLiteral("src/dangling"), "no/such/file");
    // The odd 17 bytes leave a short last block. Alone, i * 31 would repeat every 256 bytes;
    // adding i >> 11 shifts the pattern by one every 2048 bytes (byte 0 is 0, byte 2048 is 1), so
    // a misplaced block shows.
    QByteArray large(5 * 1024 * 1024 + 17, '\0');
    for (qsizetype i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 + (i >> 11));
    file(QStringLiteral("src/large.bin"), large, 0640);

    ASSERT_TRUE(tree->copyTree(path(QStringLiteral("src")), path(QStringLiteral("dst"))).ok());

    EXPECT_EQ(mode(QStringLiteral("dst/bin/tool")) & 07777, 0755u);
    EXPECT_EQ(mode(QStringLiteral("dst/private")) & 07777, 0600u);
    EXPECT_EQ(mode(QStringLiteral("dst/readonly")) & 07777, 0555u);
    EXPECT_EQ(mode(QStringLiteral("dst/readonly/inside")) & 07777, 0444u);
    EXPECT_EQ(contents(QStringLiteral("dst/large.bin")), large);
    EXPECT_EQ(contents(QStringLiteral("dst/private")), QByteArray("secret"));
    // The link texts must match exactly: "absolute" still names the original outside folder, and
    // "dangling" can only be copied by its text because it has no target.
    for (const char* name : {"relative", "absolute", "dangling"}) {
        EXPECT_TRUE(S_ISLNK(mode(QStringLiteral("dst/") + QLatin1String(name)))) << name;
        EXPECT_EQ(linkText(QStringLiteral("dst/") + QLatin1String(name)),
                  linkText(QStringLiteral("src/") + QLatin1String(name)));
    }
    // The link to a folder elsewhere was copied as a link, not as that folder's contents.
    EXPECT_EQ(QDir(path(QStringLiteral("outside"))).entryList(QDir::Files), QStringList{QStringLiteral("target")});
}

// The source must itself be a folder, so a link to one fails with ENOTDIR. The destination must
// not exist yet: even an empty folder gives EEXIST, and nothing is merged into it.
TEST_F(FileTreeTest, CopyRefusesALinkAsSourceAndAnExistingDestination) {
    file(QStringLiteral("real/file"), "x", 0644);
    link(QStringLiteral("link"), "real");
    const auto fromLink = tree->copyTree(path(QStringLiteral("link")), path(QStringLiteral("dst")));
    ASSERT_FALSE(fromLink.ok());
    EXPECT_EQ(fromLink.error()->code(), ENOTDIR);
    // The refusal comes without leaving a destination behind.
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("dst"))));
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("existing"))));
    const auto onto = tree->copyTree(path(QStringLiteral("real")), path(QStringLiteral("existing")));
    ASSERT_FALSE(onto.ok());
    EXPECT_EQ(onto.error()->code(), EEXIST);
}

TEST_F(FileTreeTest, RemoveTreeRemovesLinksNotWhatTheyPointTo) {
    file(QStringLiteral("outside/keep"), "keep", 0644);
    file(QStringLiteral("tree/locked/deep/file"), "x", 0400);
    // The inner folder is changed before the outer one: once "locked" has mode 0000, an
    // unprivileged process can no longer reach "deep" by path. Removal has to open both again to
    // get at the file.
    ASSERT_EQ(chmod(QFile::encodeName(path(QStringLiteral("tree/locked/deep"))).constData(), 0500), 0);
    ASSERT_EQ(chmod(QFile::encodeName(path(QStringLiteral("tree/locked"))).constData(), 0000), 0);
    link(QStringLiteral("tree/out"), QFile::encodeName(path(QStringLiteral("outside"))).constData());
    ASSERT_TRUE(tree->removeTree(path(QStringLiteral("tree"))).ok());
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("tree"))));
    EXPECT_EQ(contents(QStringLiteral("outside/keep")), QByteArray("keep"));
    // A link given itself is removed as a link.
    link(QStringLiteral("alias"), "outside");
    ASSERT_TRUE(tree->removeTree(path(QStringLiteral("alias"))).ok());
    EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("outside/keep"))));
    EXPECT_EQ(tree->removeTree(path(QStringLiteral("absent"))).error()->code(), ENOENT);
}

// Both names exist before and after, with their contents traded. A missing second entry is an
// error; the call does not fall back to a plain rename.
TEST_F(FileTreeTest, ExchangeSwapsTwoFolders) {
    file(QStringLiteral("a/from-a"), "a", 0644);
    file(QStringLiteral("b/from-b"), "b", 0644);
    ASSERT_TRUE(tree->exchange(path(QStringLiteral("a")), path(QStringLiteral("b"))).ok());
    EXPECT_EQ(contents(QStringLiteral("a/from-b")), QByteArray("b"));
    EXPECT_EQ(contents(QStringLiteral("b/from-a")), QByteArray("a"));
    EXPECT_FALSE(tree->exchange(path(QStringLiteral("a")), path(QStringLiteral("absent"))).ok());
}

TEST_F(FileTreeTest, PrivateFolderIsOwnerOnlyWhateverTheUmaskAndNeverReused) {
    // The mask 0277 is the telling one: a folder asked for with 0700 would come out as 0500, so
    // the mode has to be set apart from the creation. The mask 0 goes first because that pass also
    // makes parent/child, which the later passes need writable.
    for (const mode_t mask : {mode_t{0}, mode_t{077}, mode_t{0277}}) {
        // The mask is written in octal, giving names that end in 0, 77 and 277; the check for
        // reuse below relies on the first.
        const QString name = QStringLiteral("kelpa-extract-") + QString::number(mask, 8);
        const mode_t previous = umask(mask);
        const auto made = tree->createPrivateDirectory(path(QStringLiteral("parent/child/") + name));
        // Restored before the assertion, which may leave the test early.
        umask(previous);
        ASSERT_TRUE(made.ok()) << mask;
        EXPECT_EQ(mode(QStringLiteral("parent/child/") + name) & 07777, 0700u) << mask;
    }
    const auto again = tree->createPrivateDirectory(path(QStringLiteral("parent/child/kelpa-extract-0")));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error()->code(), EEXIST);
}

TEST_F(FileTreeTest, ListsHiddenEntriesWithTheirKinds) {
    file(QStringLiteral("folder/.hidden"), "", 0644);
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("folder/sub.app"))));
    link(QStringLiteral("folder/link.app"), "sub.app");
    const auto entries = tree->list(path(QStringLiteral("folder")));
    ASSERT_TRUE(entries.ok());
    // A map makes the comparison independent of the order in which the entries are listed.
    std::map<QString, EntryKind> kinds;
    for (const auto& entry : *entries) kinds[entry.name] = entry.kind;
    EXPECT_EQ(kinds, (std::map<QString, EntryKind>{{QStringLiteral(".hidden"), EntryKind::regularFile},
                                                   {QStringLiteral("link.app"), EntryKind::symbolicLink},
                                                   {QStringLiteral("sub.app"), EntryKind::directory}}));
    EXPECT_EQ(tree->list(path(QStringLiteral("absent"))).error()->code(), ENOENT);
}

// As an administrator installs: the special bits and the write bits of group and others go, in
// folders this process could not enter too; a link is left alone, and so is what it points to.
TEST_F(FileTreeTest, RestrictModesMakesATreeSafeForAnAdministrator) {
    file(QStringLiteral("tree/open"), "o", 0666);
    file(QStringLiteral("tree/setuid"), "s", 04777);
    file(QStringLiteral("outside"), "x", 0666);
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("tree/shut/deep"))));
    file(QStringLiteral("tree/shut/deep/inside"), "i", 0662);
    // Modes are set from the inside outwards, since "tree/shut" with mode 0 bars an unprivileged
    // process from what lies below it.
    ASSERT_EQ(chmod(QFile::encodeName(path(QStringLiteral("tree/shut/deep"))).constData(), 02777), 0);
    ASSERT_EQ(chmod(QFile::encodeName(path(QStringLiteral("tree/shut"))).constData(), 0), 0);
    ASSERT_EQ(chmod(QFile::encodeName(path(QStringLiteral("tree"))).constData(), 01777), 0);
    link(QStringLiteral("tree/out"), QFile::encodeName(path(QStringLiteral("outside"))).constData());

    ASSERT_TRUE(tree->restrictModes(path(QStringLiteral("tree")), InstalledBy::administrator).ok());

    // The expected modes are the old ones without the bits 07022: 01777 and 04777 become 0755,
    // 0666 becomes 0644, and 0662 becomes 0640.
    EXPECT_EQ(mode(QStringLiteral("tree")) & 07777, 0755u);
    EXPECT_EQ(mode(QStringLiteral("tree/open")) & 07777, 0644u);
    EXPECT_EQ(mode(QStringLiteral("tree/setuid")) & 07777, 0755u);
    EXPECT_EQ(mode(QStringLiteral("tree/shut")) & 07777, 0u);
    // The folder was rightly left at 0, so the test opens it itself to look at the entries below.
    ASSERT_EQ(chmod(QFile::encodeName(path(QStringLiteral("tree/shut"))).constData(), 0700), 0);
    EXPECT_EQ(mode(QStringLiteral("tree/shut/deep")) & 07777, 0755u);
    EXPECT_EQ(mode(QStringLiteral("tree/shut/deep/inside")) & 07777, 0640u);
    EXPECT_TRUE(S_ISLNK(mode(QStringLiteral("tree/out"))));
    // A chmod that followed the link "tree/out" would have left 0644 here.
    EXPECT_EQ(mode(QStringLiteral("outside")) & 07777, 0666u);
}

// Whether an unprivileged process could remove a tree, told without changing it. Each case builds the
// tree under "t" (owned by the user unless said otherwise) as root, then asks as the user.
struct RemovableCase {
    const char* name;
    // Runs as root on the finished tree, before the switch of user, so it may give entries away
    // and set modes on them.
    std::function<void(FileTreeTest&)> build;
    bool removable;
};

class CanRemoveTree : public FileTreeTest, public ::testing::WithParamInterface<RemovableCase> {};

constexpr uid_t user = 65534;

// Sets the user and the group to the same number. A link is changed itself, not its target.
void own(const QString& path, uid_t owner) {
    ASSERT_EQ(lchown(QFile::encodeName(path).constData(), owner, owner), 0);
}

TEST_P(CanRemoveTree, AsAnUnprivilegedUser) {
    if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    // A temporary folder is open to its owner alone, here root. The user must be able to enter it,
    // and to write in it, because removing "t" changes this parent folder.
    ASSERT_EQ(chmod(QFile::encodeName(root.path()).constData(), 0777), 0);
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("t/sub"))));
    file(QStringLiteral("t/sub/file"), "f", 0644);
    for (const char* name : {"t", "t/sub", "t/sub/file"}) own(path(QLatin1String(name)), user);
    GetParam().build(*this);
    // Only the effective user changes; the real one stays root, which lets the process switch
    // back. The answer is kept and judged after that, so that the clean-up runs as root again.
    ASSERT_EQ(seteuid(user), 0);
    const auto removable = tree->canRemoveTree(path(QStringLiteral("t")));
    ASSERT_EQ(seteuid(0), 0);
    ASSERT_TRUE(removable.ok());
    EXPECT_EQ(*removable, GetParam().removable);
}

// Rights on the folder that holds an entry decide, not the owner of the entry: another's file in
// an own folder can go, while an own file in another's folder cannot.
INSTANTIATE_TEST_SUITE_P(
    Trees, CanRemoveTree,
    ::testing::Values(
        RemovableCase{"OwnTree", [](FileTreeTest&) {}, true},
        RemovableCase{"AnothersFileInAnOwnFolder",
                      [](FileTreeTest& f) { own(f.path(QStringLiteral("t/sub/file")), 0); }, true},
        RemovableCase{"AnothersFolderWithAFile", [](FileTreeTest& f) { own(f.path(QStringLiteral("t/sub")), 0); },
                      false},
        RemovableCase{"AnothersEmptyFolder",
                      [](FileTreeTest& f) {
                          // An empty folder needs no rights inside it. Removing it changes only
                          // "t", which the user owns.
                          ASSERT_TRUE(QDir().mkpath(f.path(QStringLiteral("t/empty"))));
                          own(f.path(QStringLiteral("t/empty")), 0);
                      },
                      true},
        RemovableCase{"OwnFolderWithoutWriteRights",
                      [](FileTreeTest& f) {
                          // The owner may give the write bit back, so its absence does not stop
                          // the removal.
                          ASSERT_EQ(chmod(QFile::encodeName(f.path(QStringLiteral("t/sub"))).constData(), 0500), 0);
                      },
                      true},
        RemovableCase{"AnothersTop", [](FileTreeTest& f) { own(f.path(QStringLiteral("t")), 0); }, false},
        RemovableCase{"AnothersFileInAnOwnStickyFolderIsTheOwnersToRemove",
                      [](FileTreeTest& f) {
                          // In a sticky folder an entry may be removed by its own owner or by the
                          // folder's. The user owns "t/sub", and that is enough.
                          own(f.path(QStringLiteral("t/sub/file")), 0);
                          ASSERT_EQ(chmod(QFile::encodeName(f.path(QStringLiteral("t/sub"))).constData(), 01777), 0);
                      },
                      true},
        RemovableCase{"OwnTreeInAnothersStickyFolder",
                      [](FileTreeTest& f) { ASSERT_EQ(chmod(QFile::encodeName(f.root.path()).constData(), 01777), 0); },
                      true},
        RemovableCase{"AnothersFileInAnothersStickyFolderWritableToAll",
                      [](FileTreeTest& f) {
                          // Here the user owns neither the folder nor the file. Mode 01777 grants
                          // writing, but the sticky bit still withholds the removal of another's
                          // file.
                          own(f.path(QStringLiteral("t/sub")), 0);
                          own(f.path(QStringLiteral("t/sub/file")), 0);
                          ASSERT_EQ(chmod(QFile::encodeName(f.path(QStringLiteral("t/sub"))).constData(), 01777), 0);
                      },
                      false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A tree that cannot be looked at for any reason but missing rights is not "not removable" (which
// would ask for administrator rights): the error is the system's. Here the descriptors run out one
// folder down.
TEST_F(FileTreeTest, CanRemoveTreeReportsAFailureThatIsNotAMissingRight) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime opens descriptors of its own while it checks the error being made, and
    // reports a false fault when none is left; the optimised build runs this test.
    GTEST_SKIP() << "needs a process whose every descriptor is its own";
#endif
    file(QStringLiteral("t/sub/deeper/file"), "f", 0644);
    // dup returns the lowest free descriptor; it is closed at once, as only its number is wanted.
    const int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit few = saved;
    // The limit is one more than the highest descriptor allowed. With 3 as the lowest free one the
    // limit is 5, leaving just 3 and 4 to open. Only the soft limit is lowered, so it can be
    // raised again without privileges.
    few.rlim_cur = static_cast<rlim_t>(lowestFree) + 2;  // the parent and "t"; "t/sub" fails
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    const auto removable = tree->canRemoveTree(path(QStringLiteral("t")));
    // Put back before any check, so that a failing one cannot leave the later tests without
    // descriptors.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_FALSE(removable.ok());
    EXPECT_EQ(removable.error()->code(), EMFILE);
    // The same tree gives an answer once the limit is back, so the limit alone caused the error.
    const auto again = tree->canRemoveTree(path(QStringLiteral("t")));
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(*again);
}

// Only EACCES and EPERM count. A read-only file system also refuses writing, but it is not a
// missing right, and an error that is not a system one does not count either.
TEST(PermissionError, IsAMissingRightNotAFullDisk) {
    EXPECT_TRUE(isPermissionError(posixError(EACCES)));
    EXPECT_TRUE(isPermissionError(posixError(EPERM)));
    EXPECT_FALSE(isPermissionError(posixError(ENOSPC)));
    EXPECT_FALSE(isPermissionError(posixError(EROFS)));
    EXPECT_FALSE(isPermissionError(urlError(UrlErrorCode::cancelled)));
}

}  // namespace
}  // namespace kelpa
