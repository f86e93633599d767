// The launch-time clean-up of leftover downloads, on real files. Birth times cannot be set, so ages
// are made by reading a file's recorded creation time and deciding at that time plus the age.
#include "download/ResumeData.h"
#include "download/ResumeDataStore.h"
#include "download/StaleDownloads.h"
#include "platform/DirectoryEntries.h"

#include "testing/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelpa {
namespace {

using test::touch;

TEST(StaleDownloadsTest, Decision) {
    struct Case {
        const char* name;
        qint64 ageSeconds;
        bool stale;
    };
    const std::vector<Case> cases = {
        {"kelpa-download-A.zip", 2 * 3600, true},
        {"kelpa-download-A.zip", 600, false},
        {"kelpa-download-A.zip", 3600, false},  // the limit is exclusive
        {"kelpa-download-A.zip", 3601, true},
        {"kelpa-download-A.ZIP", 2 * 3600, false},
        {"kelpa-download-A.zip.part", 2 * 3600, false},
        {"kelpa-downloadA.zip", 2 * 3600, true},  // the prefix has no dash
        {"kelpa-extract-A.zip", 2 * 3600, false},
        {"other-kelpa-download-A.zip", 2 * 3600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " aged " + std::to_string(c.ageSeconds));
        QTemporaryDir dir;
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        touch(path);
        const auto created = entryCreationTime(path);
        ASSERT_TRUE(created);
        EXPECT_EQ(isStaleDownload(path, QStringLiteral("kelpa-download"), created->addSecs(c.ageSeconds)), c.stale);
    }
}

TEST(StaleDownloadsTest, EntryWithoutReadableAttributesIsStale) {
    QTemporaryDir dir;
    EXPECT_TRUE(
        isStaleDownload(dir.filePath(QStringLiteral("kelpa-download-gone.zip")), QStringLiteral("kelpa-download")));
}

class StaleCleanUpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid() && outside.isValid() && caches.isValid());
        touch(path("kelpa-download-OLD.zip"));
        QDir(temp.path()).mkpath(QStringLiteral("kelpa-download-DIR.zip/inner"));
        touch(path("kelpa-download-DIR.zip/inner/file"));
        QDir(temp.path()).mkpath(QStringLiteral("sub"));
        touch(path("sub/kelpa-download-NESTED.zip"));
        QDir(temp.path()).mkpath(QStringLiteral("kelpa-extract-X"));
        touch(path("kelpa-extract-X/kelpa-download-IN.zip"));
        touch(path(".kelpa-download-HIDDEN.zip"));
        touch(path("kelpa-partial-X"));
        touch(path("kelpa-download-X.ZIP"));
        touch(outside.filePath(QStringLiteral("keep")));
        ASSERT_TRUE(QFile::link(outside.path(), path("kelpa-download-LINK.zip")));
    }

    QString path(const char* name) const { return temp.filePath(QString::fromLatin1(name)); }
    QStringList entries() const {
        return QDir(temp.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }

    QTemporaryDir temp;
    QTemporaryDir outside;
    QTemporaryDir caches;
};

// An extraction folder an hour old is a leftover too (a killed installer's): nothing else removes it.
TEST_F(StaleCleanUpTest, DeletesOldLeftoversOnly) {
    cleanUpStaleDownloads(temp.path(), caches.path(), QDateTime::currentDateTimeUtc().addSecs(2 * 3600));

    EXPECT_EQ(entries(),
              (QStringList{QStringLiteral(".kelpa-download-HIDDEN.zip"), QStringLiteral("kelpa-download-X.ZIP"),
                           QStringLiteral("kelpa-partial-X"), QStringLiteral("sub")}));
    EXPECT_TRUE(QFile::exists(path("sub/kelpa-download-NESTED.zip")));
    EXPECT_TRUE(QFile::exists(outside.filePath(QStringLiteral("keep"))));  // the link went, not its target
}

// With no other installer of the user running, everything in the private folder is a leftover,
// however young; links go as links.
TEST_F(StaleCleanUpTest, AloneEveryLeftoverGoesAtOnce) {
    cleanUpStaleDownloads(temp.path(), caches.path(), QDateTime::currentDateTimeUtc(), true);
    EXPECT_EQ(entries(), QStringList());
    EXPECT_TRUE(QFile::exists(outside.filePath(QStringLiteral("keep"))));
}

// A folder that fails the private-folder check is never used, not even to clean it.
TEST_F(StaleCleanUpTest, LeavesAFolderThatIsNotPrivate) {
    const QStringList before = entries();
    ASSERT_TRUE(
        QFile::setPermissions(temp.path(), QFile::permissions(temp.path()) | QFile::ReadOther | QFile::ExeOther));
    cleanUpStaleDownloads(temp.path(), caches.path(), QDateTime::currentDateTimeUtc().addSecs(2 * 3600), true);
    EXPECT_EQ(entries(), before);
}

TEST_F(StaleCleanUpTest, KeepsYoungLeftovers) {
    const QStringList before = entries();
    cleanUpStaleDownloads(temp.path(), caches.path(), QDateTime::currentDateTimeUtc().addSecs(600));
    EXPECT_EQ(entries(), before);
}

// Earlier versions worked in the temporary folder itself, which other users share: only this user's
// own leftovers go there, by the hour rules.
TEST(StaleDownloadsTest, EarlierVersionsLeftoversInTheTemporaryFolderGoIfOwnAndOld) {
    QTemporaryDir temp;
    ASSERT_TRUE(QFile::setPermissions(temp.path(), QFileDevice::Permissions(0x7777)));
    const QString partial = ResumeData::newPartialFileName();
    for (const QString& name : {QStringLiteral("kelpa-download-A.zip"), QStringLiteral("kelpa-download-THEIRS.zip"),
                                partial, QStringLiteral("other.zip")})
        touch(temp.filePath(name));
    ASSERT_TRUE(QDir(temp.path()).mkpath(QStringLiteral("kelpa-extract-A/kelpa.app")));
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(QFile::encodeName(temp.filePath(QStringLiteral("kelpa-download-THEIRS.zip"))).constData(),
                        65534, 65534),
                  0);
    }
    const auto created = entryCreationTime(temp.filePath(QStringLiteral("kelpa-download-A.zip")));
    ASSERT_TRUE(created);
    cleanUpEarlierVersionLeftovers(temp.path(), created->addSecs(600));
    EXPECT_EQ(QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 5) << "young ones stay";
    // Partial files count from their last write.
    const QByteArray native = QFile::encodeName(temp.filePath(partial));
    const struct timespec old[2] = {{created->toSecsSinceEpoch() - 7200, 0}, {created->toSecsSinceEpoch() - 7200, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, native.constData(), old, 0), 0);
    cleanUpEarlierVersionLeftovers(temp.path(), created->addSecs(2 * 3600));
    QStringList expected{QStringLiteral("other.zip")};
    if (root) expected.prepend(QStringLiteral("kelpa-download-THEIRS.zip"));
    EXPECT_EQ(QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name), expected);
}

TEST(StaleDownloadsTest, MissingTemporaryDirectoryIsNoFailure) {
    cleanUpStaleDownloads(QStringLiteral("/nonexistent/kelpa-test-tmp"),
                          QStringLiteral("/nonexistent/kelpa-test-caches"));
}

// Partial files of runs that were quit: those nobody wrote for more than an hour go at launch,
// except the one the stored resume data names; the resume data stays.
class StalePartialFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid() && caches.isValid());
        for (QString* name : {&resumable, &quit, &young}) {
            *name = ResumeData::newPartialFileName();
            touch(temp.filePath(*name));
        }
        touch(temp.filePath(QStringLiteral("kelpa-partial-X")));  // not a name this program makes
        const QDateTime twoHoursAgo = QDateTime::currentDateTimeUtc().addSecs(-2 * 3600);
        for (const QString& name : {resumable, quit}) setModified(temp.filePath(name), twoHoursAgo);
        setModified(temp.filePath(QStringLiteral("kelpa-partial-X")), twoHoursAgo);
    }

    void storeResumeDataFor(const QString& partialFileName) {
        ResumeData data;
        data.url = QUrl(QStringLiteral("https://localhost/a.zip"));
        data.validator = "\"v1\"";
        data.bytesReceived = 1;
        data.partialFileName = partialFileName;
        store.saveResumeData(data.encode());
    }

    static void setModified(const QString& path, const QDateTime& when) {
        const QByteArray native = QFile::encodeName(path);
        const struct timespec times[2] = {{when.toSecsSinceEpoch(), 0}, {when.toSecsSinceEpoch(), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, native.constData(), times, 0), 0);
    }

    QStringList entries() const { return QDir(temp.path()).entryList(QDir::Files, QDir::Name); }

    QTemporaryDir temp;
    QTemporaryDir caches;
    ResumeDataStore store{caches.path(), temp.path()};
    QString resumable;
    QString quit;
    QString young;  // written just now, as a running transfer does
};

TEST_F(StalePartialFilesTest, RemovesOldUnreferencedPartialFilesOnly) {
    storeResumeDataFor(resumable);
    cleanUpStaleDownloads(temp.path(), caches.path());

    QStringList expected{resumable, young, QStringLiteral("kelpa-partial-X")};
    expected.sort();
    EXPECT_EQ(entries(), expected);
    EXPECT_EQ(store.storedPartialFileName(), resumable);  // the resume data is untouched
}

TEST_F(StalePartialFilesTest, AloneOnlyTheResumablePartialFileStays) {
    storeResumeDataFor(resumable);
    cleanUpStaleDownloads(temp.path(), caches.path(), QDateTime::currentDateTimeUtc(), true);
    EXPECT_EQ(entries(), QStringList{resumable});
    EXPECT_EQ(store.storedPartialFileName(), resumable);
}

TEST_F(StalePartialFilesTest, WithoutUsableResumeDataEveryOldPartialFileGoes) {
    bool first = true;
    for (const QByteArray& stored : {QByteArray(), QByteArray("not resume data")}) {
        SCOPED_TRACE(stored.toStdString());
        if (!std::exchange(first, false)) {
            for (const QString& name : entries()) QFile::remove(temp.filePath(name));
            SetUp();
        }
        if (!stored.isEmpty()) store.saveResumeData(stored);
        cleanUpStaleDownloads(temp.path(), caches.path());
        QStringList expected{young, QStringLiteral("kelpa-partial-X")};
        expected.sort();
        EXPECT_EQ(entries(), expected);
    }
}

// Age counts from the last write and the limit is exclusive.
TEST_F(StalePartialFilesTest, DecisionUsesTheLastWrite) {
    const QString path = temp.filePath(young);
    const QDateTime written = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 10, Qt::UTC);
    setModified(path, written);
    EXPECT_FALSE(isStalePartialFile(path, written.addSecs(3600)));
    EXPECT_TRUE(isStalePartialFile(path, written.addSecs(3601)));
    EXPECT_TRUE(isStalePartialFile(temp.filePath(ResumeData::newPartialFileName())));  // unreadable
    EXPECT_FALSE(isStalePartialFile(temp.filePath(QStringLiteral("kelpa-partial-X")), written.addSecs(7200)));
}

}  // namespace
}  // namespace kelpa
