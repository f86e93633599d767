// The partial file of the archive transfer: created for this user only, never through a link,
// continued only when it is this user's regular file, locked while open.
#include "platform/PartialFile.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace kelpa {
namespace {

class PartialFileTest : public ::testing::Test {
protected:
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
    QTemporaryDir dir;
};

TEST_F(PartialFileTest, CreatedForThisUserOnlyAndNeverOverAnExistingName) {
    // The mode must not depend on the process's mask, also one that takes the owner's own bits (the
    // next run reopens the file for writing to continue it).
    for (const mode_t mask : {mode_t{0}, mode_t{077}, mode_t{0277}}) {
        const QString name = QStringLiteral("p-") + QString::number(mask, 8);
        const mode_t previous = ::umask(mask);
        auto created = PartialFile::create(dir.filePath(name));
        ::umask(previous);
        ASSERT_TRUE(created) << mask;
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(dir.filePath(name)).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << mask;
    }
    ASSERT_TRUE(PartialFile::create(path("p")));

    EXPECT_FALSE(PartialFile::create(path("p")));
    ASSERT_EQ(::symlink(QFile::encodeName(path("elsewhere")).constData(), QFile::encodeName(path("link")).constData()),
              0);
    EXPECT_FALSE(PartialFile::create(path("link")));
    EXPECT_FALSE(QFile::exists(path("elsewhere")));  // the link's target was not created
}

TEST_F(PartialFileTest, WritesTruncatesAndMovesWithoutReplacing) {
    auto file = PartialFile::create(path("p"));
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("hello world"));
    ASSERT_TRUE(file->truncate(5));
    ASSERT_TRUE(file->write("!"));
    EXPECT_EQ(file->size(), 6);
    file->close();

    QFile existing(path("taken"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.close();
    EXPECT_FALSE(moveWithoutReplacing(path("p"), path("taken")));
    ASSERT_TRUE(moveWithoutReplacing(path("p"), path("done")));
    QFile done(path("done"));
    ASSERT_TRUE(done.open(QIODevice::ReadOnly));
    EXPECT_EQ(done.readAll(), QByteArray("hello!"));
}

// What an earlier run's resume data names is opened only when it is this user's regular file.
TEST_F(PartialFileTest, ContinuesOnlyOwnRegularFiles) {
    {
        auto file = PartialFile::create(path("regular"));
        ASSERT_TRUE(file);
    }
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);
    ASSERT_EQ(::mkdir(QFile::encodeName(path("directory")).constData(), 0700), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(path("regular")).constData(), QFile::encodeName(path("link")).constData()),
              0);
    {
        auto file = PartialFile::create(path("foreign"));
        ASSERT_TRUE(file);
    }
    const bool canChangeOwner = ::chown(QFile::encodeName(path("foreign")).constData(), 65534, 65534) == 0;

    EXPECT_TRUE(PartialFile::openExisting(path("regular")));
    EXPECT_FALSE(PartialFile::openExisting(path("fifo")));  // and does not hang on it
    EXPECT_FALSE(PartialFile::openExisting(path("directory")));
    EXPECT_FALSE(PartialFile::openExisting(path("link")));
    EXPECT_FALSE(PartialFile::openExisting(path("missing")));
    if (canChangeOwner) {
        EXPECT_FALSE(PartialFile::openExisting(path("foreign")));
    }
}

TEST_F(PartialFileTest, AnOpenFileIsInUse) {
    auto file = PartialFile::create(path("p"));
    ASSERT_TRUE(file);
    EXPECT_TRUE(PartialFile::isInUse(path("p")));
    EXPECT_FALSE(PartialFile::openExisting(path("p")));  // a second transfer cannot take it over
    file->close();
    EXPECT_FALSE(PartialFile::isInUse(path("p")));
    EXPECT_FALSE(PartialFile::isInUse(path("missing")));
    EXPECT_TRUE(PartialFile::openExisting(path("p")));
}

}  // namespace
}  // namespace kelpa
