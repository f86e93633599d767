// The launch-time clean-up of leftover downloads, on real files. Birth times cannot be set, so ages
// are made by reading a file's recorded creation time and deciding at that time plus the age.
#include "download/StaleDownloads.h"
#include "platform/DirectoryEntries.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kelpa {
namespace {

void touch(const QString& path, const QByteArray& content = "x") {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
}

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
    EXPECT_TRUE(isStaleDownload(dir.filePath(QStringLiteral("kelpa-download-gone.zip")), QStringLiteral("kelpa-download")));
}

class StaleCleanUpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid() && outside.isValid());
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
        return QDir(temp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                           QDir::Name);
    }

    QTemporaryDir temp;
    QTemporaryDir outside;
};

TEST_F(StaleCleanUpTest, DeletesOldLeftoversOnly) {
    cleanUpStaleDownloads(temp.path(), QDateTime::currentDateTimeUtc().addSecs(2 * 3600));

    EXPECT_EQ(entries(), (QStringList{QStringLiteral(".kelpa-download-HIDDEN.zip"), QStringLiteral("kelpa-download-X.ZIP"),
                                      QStringLiteral("kelpa-extract-X"), QStringLiteral("kelpa-partial-X"),
                                      QStringLiteral("sub")}));
    EXPECT_TRUE(QFile::exists(path("sub/kelpa-download-NESTED.zip")));
    EXPECT_TRUE(QFile::exists(path("kelpa-extract-X/kelpa-download-IN.zip")));
    EXPECT_TRUE(QFile::exists(outside.filePath(QStringLiteral("keep"))));  // the link went, not its target
}

TEST_F(StaleCleanUpTest, KeepsYoungLeftovers) {
    const QStringList before = entries();
    cleanUpStaleDownloads(temp.path(), QDateTime::currentDateTimeUtc().addSecs(600));
    EXPECT_EQ(entries(), before);
}

TEST(StaleDownloadsTest, MissingTemporaryDirectoryIsNoFailure) {
    cleanUpStaleDownloads(QStringLiteral("/nonexistent/kelpa-test-tmp"));
}

}  // namespace
}  // namespace kelpa
