// Entry times and removal on real files and folders.
#include "platform/DirectoryEntries.h"

#include "testing/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace kelpa {
namespace {

using test::touch;

// The creation time is the birth time where the file system keeps one (not the modification
// time); elsewhere (here /proc, which keeps none) the modification time.
TEST(DirectoryEntriesTest, CreationTimeIsBirthTimeElseModificationTime) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kelpa-download-A.zip"));
    touch(path);
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-60);
    const QByteArray native = QFile::encodeName(path);
    const struct timespec old[2] = {{before.toSecsSinceEpoch() - 86400, 0}, {before.toSecsSinceEpoch() - 86400, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, native.constData(), old, 0), 0);

    struct statx st {};
    ASSERT_EQ(statx(AT_FDCWD, native.constData(), 0, STATX_BTIME, &st), 0);
    const auto created = entryCreationTime(path);
    ASSERT_TRUE(created);
    if (st.stx_mask & STATX_BTIME) {
        EXPECT_GT(*created, before);  // set back modification time does not make it old
    } else {
        EXPECT_EQ(created->toSecsSinceEpoch(), before.toSecsSinceEpoch() - 86400);
    }

    ASSERT_EQ(statx(AT_FDCWD, "/proc/version", 0, STATX_BTIME | STATX_MTIME, &st), 0);
    ASSERT_FALSE(st.stx_mask & STATX_BTIME);
    const auto procCreated = entryCreationTime(QStringLiteral("/proc/version"));
    ASSERT_TRUE(procCreated);
    EXPECT_EQ(procCreated->toMSecsSinceEpoch(), st.stx_mtime.tv_sec * 1000 + st.stx_mtime.tv_nsec / 1000000);
}

// The modification time is the recorded one, also when it was set back; a symbolic link's own.
TEST(DirectoryEntriesTest, ModificationTimeIsTheEntrysOwn) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kelpa-partial-A"));
    touch(path);
    const QByteArray native = QFile::encodeName(path);
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, native.constData(), old, 0), 0);
    const auto modified = entryModificationTime(path);
    ASSERT_TRUE(modified);
    EXPECT_EQ(modified->toSecsSinceEpoch(), 1000000000);

    const QString link = dir.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(path, link));
    const auto linkModified = entryModificationTime(link);
    ASSERT_TRUE(linkModified);
    EXPECT_GT(linkModified->toSecsSinceEpoch(), 1000000000);

    EXPECT_FALSE(entryModificationTime(dir.filePath(QStringLiteral("missing"))));
    EXPECT_FALSE(entryCreationTime(dir.filePath(QStringLiteral("missing"))));
}

// Folders go with their contents; links go themselves, never what they point to; missing names
// and other entries are left.
TEST(DirectoryEntriesTest, RemovesEntriesWithoutFollowingLinks) {
    QTemporaryDir dir;
    QTemporaryDir outside;
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("tree/inner")));
    touch(dir.filePath(QStringLiteral("tree/inner/file")));
    touch(dir.filePath(QStringLiteral("file")));
    touch(dir.filePath(QStringLiteral("kept")));
    touch(outside.filePath(QStringLiteral("target")));
    ASSERT_TRUE(QFile::link(outside.path(), dir.filePath(QStringLiteral("folderLink"))));
    // A link inside a removed folder is not followed either.
    ASSERT_TRUE(QFile::link(outside.path(), dir.filePath(QStringLiteral("tree/inner/escape"))));

    removeEntriesWithoutFollowing(dir.path(), {QStringLiteral("tree"), QStringLiteral("file"),
                                               QStringLiteral("folderLink"), QStringLiteral("missing")});

    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("kept")});
    EXPECT_TRUE(QFile::exists(outside.filePath(QStringLiteral("target"))));
}

}  // namespace
}  // namespace kelpa

namespace kelpa {
namespace {

TEST(DirectoryEntriesTest, ListsNamesWithPrefix) {
    QTemporaryDir dir;
    for (const char* name : {"kelpa-partial-a", "kelpa-partial-b", "kelpa-download-c.zip", ".kelpa-partial-hidden"}) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("kelpa-partial-folder")));
    QStringList names = entryNamesWithPrefix(dir.path(), QStringLiteral("kelpa-partial-"));
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("kelpa-partial-a"), QStringLiteral("kelpa-partial-b"),
                                  QStringLiteral("kelpa-partial-folder")}));
    EXPECT_TRUE(entryNamesWithPrefix(dir.filePath(QStringLiteral("missing")), QString()).isEmpty());
}

}  // namespace
}  // namespace kelpa
