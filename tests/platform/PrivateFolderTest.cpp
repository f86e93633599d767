// Private folders and state files on real folders: modes whatever the umask, which temporary
// folders may hold the private folder, which existing folders pass, and where the work goes.
#include "platform/PrivateFolder.h"

#include "testing/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace kelpa {
namespace {

constexpr uid_t otherUser = 65534;  // "nobody"

class PrivateFolderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root.isValid()); }
    QString path(const QString& relative) const { return root.path() + QLatin1Char('/') + relative; }
    static QByteArray native(const QString& p) { return QFile::encodeName(p); }
    void folder(const QString& relative, mode_t mode, uid_t owner = 0) {
        ASSERT_TRUE(QDir().mkpath(path(relative)));
        ASSERT_EQ(chmod(native(path(relative)).constData(), mode), 0);
        ASSERT_EQ(chown(native(path(relative)).constData(), owner, owner), 0);
    }
    void link(const QString& relative, const QString& target) {
        ASSERT_EQ(symlink(native(target).constData(), native(path(relative)).constData()), 0);
    }
    mode_t mode(const QString& relative) const {
        struct stat info {};
        if (lstat(native(path(relative)).constData(), &info) != 0) return 0;
        return info.st_mode & 07777;
    }
    // Runs under a umask: cleared, as a careless session would start the installer, or one that
    // takes the owner's own bits too.
    template <typename F>
    static auto underUmask(mode_t mask, F&& run) {
        const mode_t previous = umask(mask);
        auto result = run();
        umask(previous);
        return result;
    }
    static constexpr mode_t umasks[] = {0, 077, 0277};

    QTemporaryDir root;
};

TEST_F(PrivateFolderTest, MadeOwnerOnlyWhateverTheUmaskAndPassesAgain) {
    for (const mode_t mask : umasks) {
        SCOPED_TRACE(mask);
        const QString caches = QStringLiteral("caches-") + QString::number(mask, 8);
        const QString work = path(caches + QStringLiteral("/kelpa-installer/work"));
        ASSERT_TRUE(underUmask(mask, [&] { return ensurePrivateFolder(work); }).ok());
        for (const QString& made : QStringList{caches, caches + QStringLiteral("/kelpa-installer"),
                                               caches + QStringLiteral("/kelpa-installer/work")})
            EXPECT_EQ(mode(made), 0700u) << made.toStdString();
        // One of the user's own from an earlier run passes the same check.
        EXPECT_TRUE(underUmask(mask, [&] { return ensurePrivateFolder(work); }).ok());
        EXPECT_TRUE(isPrivateFolder(work));
    }
}

// Folders that fail the check are never used: each is refused and stays as it was.
TEST_F(PrivateFolderTest, RefusesEveryFolderThatIsNotTheUsersOwnAndPrivate) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's folders need root";
    folder(QStringLiteral("other"), 0700, otherUser);
    folder(QStringLiteral("open"), 0755);
    folder(QStringLiteral("real"), 0700);
    link(QStringLiteral("alias"), path(QStringLiteral("real")));
    folder(QStringLiteral("shared"), 0777);
    folder(QStringLiteral("shared/inside"), 0700);
    folder(QStringLiteral("viaLink"), 0700);
    link(QStringLiteral("viaLink/up"), root.path());
    for (const char* refused : {"other", "open", "alias", "shared/inside", "shared/new", "viaLink/up/real"}) {
        const QString p = path(QLatin1String(refused));
        EXPECT_FALSE(ensurePrivateFolder(p).ok()) << refused;
        EXPECT_FALSE(isPrivateFolder(p)) << refused;
    }
    EXPECT_EQ(mode(QStringLiteral("open")), 0755u);
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("shared/new"))));
    EXPECT_FALSE(ensurePrivateFolder(QStringLiteral("relative/path")).ok());
}

TEST_F(PrivateFolderTest, TemporaryFolderIsTheUsersOwnOrStickyAndRoots) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's folders need root";
    ASSERT_EQ(chmod(native(root.path()).constData(), 0755), 0);
    struct Case {
        const char* folder;
        mode_t mode;
        uid_t owner;
        bool suitable;
    };
    const Case cases[] = {
        {"own", 0700, 0, true},
        {"own-readable", 0755, 0, true},
        {"sticky-root", 01777, 0, true},
        {"own-group-writable", 0770, 0, false},
        {"world-writable", 0777, 0, false},
        {"of-another-user", 0700, otherUser, false},
        {"sticky-of-another-user", 01777, otherUser, false},
    };
    for (const Case& c : cases) {
        folder(QLatin1String(c.folder), c.mode, c.owner);
        EXPECT_EQ(isSuitableTemporaryFolder(path(QLatin1String(c.folder))), c.suitable) << c.folder;
    }
    // Below a folder others can change, even the user's own folder is refused; so it is below another
    // user's folder that is closed to the rest, whose owner may rename what is inside.
    folder(QStringLiteral("world-writable/own"), 0700);
    EXPECT_FALSE(isSuitableTemporaryFolder(path(QStringLiteral("world-writable/own"))));
    folder(QStringLiteral("theirs-closed"), 0755, otherUser);
    folder(QStringLiteral("theirs-closed/own"), 0700);
    EXPECT_FALSE(isSuitableTemporaryFolder(path(QStringLiteral("theirs-closed/own"))));
    EXPECT_TRUE(isSuitableTemporaryFolder(QStringLiteral("/tmp")));
}

TEST_F(PrivateFolderTest, WorkGoesToTheTemporaryFolderOnlyWhenItsPrivateFolderCanBeTrusted) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's folders need root";
    ASSERT_EQ(chmod(native(root.path()).constData(), 0755), 0);
    const QString caches = path(QStringLiteral("home/.cache"));
    const QString inCaches = caches + QStringLiteral("/kelpa-installer/work");
    const QString name = QStringLiteral("/kelpa-installer-") + QString::number(geteuid());
    folder(QStringLiteral("tmp"), 01777);
    const QString temporary = path(QStringLiteral("tmp"));

    EXPECT_EQ(installerWorkFolder(temporary, caches), temporary + name);  // nothing there yet
    ASSERT_TRUE(ensurePrivateFolder(temporary + name).ok());
    EXPECT_EQ(installerWorkFolder(temporary, caches), temporary + name);  // the earlier run's
    // Placed there by another user, or a link: the caches folder instead.
    ASSERT_EQ(chown(native(temporary + name).constData(), otherUser, otherUser), 0);
    EXPECT_EQ(installerWorkFolder(temporary, caches), inCaches);
    ASSERT_TRUE(QDir(temporary + name).removeRecursively());
    link(QStringLiteral("tmp") + name, path(QStringLiteral("home")));
    EXPECT_EQ(installerWorkFolder(temporary, caches), inCaches);
    // A temporary folder of another user, or one others can change: the caches folder.
    folder(QStringLiteral("theirs"), 0700, otherUser);
    EXPECT_EQ(installerWorkFolder(path(QStringLiteral("theirs")), caches), inCaches);
    folder(QStringLiteral("open"), 0777);
    EXPECT_EQ(installerWorkFolder(path(QStringLiteral("open")), caches), inCaches);
    // A temporary folder named through a link is judged by the folder it names.
    link(QStringLiteral("tmp-link"), temporary);
    ASSERT_TRUE(QFile::remove(temporary + name));
    EXPECT_EQ(installerWorkFolder(path(QStringLiteral("tmp-link")), caches), temporary + name);
}

// The work folder is chosen at each use: a candidate another user makes after the choice was first
// made gives way to the caches folder's work folder, which is then made; the other user's folder is
// left as it is. A fixed folder is only ever that folder.
TEST_F(PrivateFolderTest, WorkFolderIsDecidedAtEachUse) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's folders need root";
    ASSERT_EQ(chmod(native(root.path()).constData(), 0755), 0);
    folder(QStringLiteral("tmp"), 01777);
    const QString temporary = path(QStringLiteral("tmp"));
    const QString caches = path(QStringLiteral("home/.cache"));
    const QString candidate = temporary + QStringLiteral("/kelpa-installer-") + QString::number(geteuid());
    const QString inCaches = caches + QStringLiteral("/kelpa-installer/work");

    const WorkFolder work(temporary, caches);
    EXPECT_EQ(work.path(), candidate);  // nothing is made by looking
    EXPECT_FALSE(QFileInfo::exists(candidate));
    ASSERT_TRUE(test::makeFolderAs(otherUser, candidate));
    const Result<QString> used = work.use();
    ASSERT_TRUE(used.ok()) << used.error()->localizedDescription().toStdString();
    EXPECT_EQ(*used, inCaches);
    EXPECT_TRUE(isPrivateFolder(inCaches));
    EXPECT_EQ(work.path(), inCaches);
    struct stat theirs {};
    ASSERT_EQ(stat(native(candidate).constData(), &theirs), 0);
    EXPECT_EQ(theirs.st_uid, otherUser);
    EXPECT_TRUE(QDir(candidate).isEmpty());

    // Gone again: the temporary folder's candidate is made and used once more.
    ASSERT_TRUE(QDir(candidate).removeRecursively());
    EXPECT_EQ(work.use().value(), candidate);
    EXPECT_TRUE(isPrivateFolder(candidate));

    const WorkFolder fixed(path(QStringLiteral("fixed")));
    EXPECT_EQ(fixed.use().value(), path(QStringLiteral("fixed")));
    ASSERT_EQ(chown(native(path(QStringLiteral("fixed"))).constData(), otherUser, otherUser), 0);
    EXPECT_FALSE(fixed.use().ok());
}

// What a write of a state file stopped before its rename leaves beside it (".NAME.{UUID}") goes;
// nothing else does: not the state file, not the new files of other names, not a link (nor what it
// points to) or a folder of that name, and, with a limit, not a young one.
TEST_F(PrivateFolderTest, UnfinishedWritesOfAStateFileAreRemoved) {
    const QString state = path(QStringLiteral("ga_client_id"));
    ASSERT_TRUE(writePrivateFile(state, "CLIENT").ok());
    const QString uuid = QStringLiteral("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
    const QString unfinished = path(QStringLiteral(".ga_client_id.") + uuid);
    const QStringList kept = {QStringLiteral(".ga_client_id.not-a-uuid"),
                              QStringLiteral(".ga_client_id.1b4e28ba-2fa1-11d2-883f-0016d3cca427"),
                              QStringLiteral(".download_resume.data.") + uuid, QStringLiteral("ga_client_id.") + uuid};
    for (const QString& name : kept) test::touch(path(name));
    test::touch(path(QStringLiteral("target")));
    link(QStringLiteral(".ga_client_id.0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"), path(QStringLiteral("target")));
    ASSERT_TRUE(QDir().mkdir(path(QStringLiteral(".ga_client_id.2C5EA4C0-4067-11D9-8BAD-0002A5D5C51B"))));

    // Young, and the limit is now: it stays.
    test::touch(unfinished, "half");
    removeUnfinishedPrivateFileWrites(state, QDateTime::currentDateTimeUtc().addSecs(-3600));
    EXPECT_TRUE(QFileInfo::exists(unfinished));
    removeUnfinishedPrivateFileWrites(state);
    EXPECT_FALSE(QFileInfo::exists(unfinished));

    QFile stored(state);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), QByteArray("CLIENT"));
    for (const QString& name : kept) EXPECT_TRUE(QFileInfo::exists(path(name))) << name.toStdString();
    EXPECT_TRUE(QFileInfo(path(QStringLiteral(".ga_client_id.0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"))).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral("target"))));
    EXPECT_TRUE(QFileInfo(path(QStringLiteral(".ga_client_id.2C5EA4C0-4067-11D9-8BAD-0002A5D5C51B"))).isDir());
}

TEST_F(PrivateFolderTest, StateFoldersAndFilesAreOwnerOnlyWhateverTheUmask) {
    for (const mode_t mask : umasks) {
        SCOPED_TRACE(mask);
        const QString base = QStringLiteral("umask-") + QString::number(mask, 8) + QLatin1Char('/');
        const QString data = base + QStringLiteral("data");
        folder(data, 0777);  // left so by an earlier version
        ASSERT_TRUE(underUmask(mask, [&] { return makeStateFolder(path(data)); }).ok());
        EXPECT_EQ(mode(data), 0700u);
        ASSERT_TRUE(underUmask(mask, [&] { return makeStateFolder(path(base + QStringLiteral("new/kelpa"))); }).ok());
        EXPECT_EQ(mode(base + QStringLiteral("new")), 0700u);
        EXPECT_EQ(mode(base + QStringLiteral("new/kelpa")), 0700u);

        const QString file = path(data + QStringLiteral("/state"));
        test::touch(file, "old");
        ASSERT_EQ(chmod(native(file).constData(), 0666), 0);
        ASSERT_TRUE(underUmask(mask, [&] { return writePrivateFile(file, "new"); }).ok());
        EXPECT_EQ(mode(data + QStringLiteral("/state")), 0600u);
        // A new file too, with nothing there before.
        ASSERT_TRUE(
            underUmask(mask, [&] { return writePrivateFile(path(data + QStringLiteral("/fresh")), "x"); }).ok());
        EXPECT_EQ(mode(data + QStringLiteral("/fresh")), 0600u);
        QFile written(file);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        EXPECT_EQ(written.readAll(), QByteArray("new"));
        EXPECT_EQ(QDir(path(data)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  (QStringList{QStringLiteral("fresh"), QStringLiteral("state")}));
    }
}

TEST_F(PrivateFolderTest, StateNeverGoesThroughALink) {
    test::touch(path(QStringLiteral("target")), "keep");
    folder(QStringLiteral("data"), 0700);
    link(QStringLiteral("data/state"), path(QStringLiteral("target")));
    ASSERT_TRUE(writePrivateFile(path(QStringLiteral("data/state")), "new").ok());
    EXPECT_FALSE(QFileInfo(path(QStringLiteral("data/state"))).isSymLink());
    QFile target(path(QStringLiteral("target")));
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    EXPECT_EQ(target.readAll(), QByteArray("keep"));
    // A state folder that is a link is refused; folders above it may be links.
    folder(QStringLiteral("real"), 0755);
    link(QStringLiteral("linked"), path(QStringLiteral("real")));
    EXPECT_FALSE(makeStateFolder(path(QStringLiteral("linked"))).ok());
    EXPECT_EQ(mode(QStringLiteral("real")), 0755u);
    ASSERT_TRUE(makeStateFolder(path(QStringLiteral("linked/kelpa"))).ok());
    EXPECT_EQ(mode(QStringLiteral("real/kelpa")), 0700u);
}

}  // namespace
}  // namespace kelpa
