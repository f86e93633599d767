// The stored resume data: location, atomic replacement, expiry and the partial file it owns.
#include "download/ResumeData.h"
#include "download/ResumeDataStore.h"
#include "support/ResumeDataLocation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace kelpa {
namespace {

class ResumeDataStoreTest : public ::testing::Test {
protected:
    QString dataPath() const { return resumeDataFilePath(caches.path()); }
    QString dataFolder() const { return QFileInfo(dataPath()).path(); }

    // Stores data whose partial file exists, and returns the partial file's path.
    QString storeWithPartialFile() {
        ResumeData data;
        data.url = QUrl(QStringLiteral("https://localhost/a.zip"));
        data.validator = "\"v1\"";
        data.bytesReceived = 3;
        data.partialFileName = ResumeData::newPartialFileName();
        const QString partial = store.partialFilePath(data.partialFileName);
        QFile file(partial);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("abc");
        store.saveResumeData(data.encode());
        return partial;
    }

    void setModified(const QDateTime& when) {
        const QByteArray native = QFile::encodeName(dataPath());
        const qint64 ms = when.toMSecsSinceEpoch();
        const struct timespec times[2] = {{ms / 1000, (ms % 1000) * 1000000}, {ms / 1000, (ms % 1000) * 1000000}};
        ASSERT_EQ(utimensat(AT_FDCWD, native.constData(), times, 0), 0);
    }

    QTemporaryDir caches;
    QTemporaryDir temp;
    ResumeDataStore store{caches.path(), temp.path()};
};

TEST_F(ResumeDataStoreTest, LocationIsCreatedAgainWhenDeleted) {
    EXPECT_EQ(store.resumeDataURL(), QUrl::fromLocalFile(dataPath()));
    ASSERT_TRUE(QDir(dataFolder()).removeRecursively());
    EXPECT_FALSE(store.loadResumeData());
    EXPECT_TRUE(QDir(dataFolder()).exists());
}

TEST_F(ResumeDataStoreTest, SaveReplacesAndLoadReturnsBytes) {
    store.saveResumeData("first");
    store.saveResumeData("second");
    EXPECT_EQ(store.loadResumeData(), QByteArray("second"));
    EXPECT_EQ(QDir(dataFolder()).entryList(QDir::Files),
              QStringList{QFileInfo(dataPath()).fileName()});  // no temporary file left over
}

// Under umask 000 the file is still this user's alone, and so is its folder, also one an earlier
// version left open.
TEST_F(ResumeDataStoreTest, FileAndFolderAreOwnerOnlyWhateverTheUmask) {
    const QByteArray folder = QFile::encodeName(caches.filePath(QStringLiteral("kelpa-installer")));
    const auto modeOf = [](const QByteArray& path) {
        struct stat info {};
        return ::stat(path.constData(), &info) == 0 ? info.st_mode & 07777 : 0;
    };
    for (const bool leftOpen : {false, true}) {
        if (leftOpen) {
            ASSERT_EQ(::chmod(folder.constData(), 0777), 0);
        }
        const mode_t previous = ::umask(0);
        store.saveResumeData("data");
        ::umask(previous);
        EXPECT_EQ(modeOf(folder), 0700u) << leftOpen;
        EXPECT_EQ(modeOf(QFile::encodeName(dataPath())), 0600u) << leftOpen;
    }
    EXPECT_EQ(store.loadResumeData(), QByteArray("data"));
}

TEST_F(ResumeDataStoreTest, ExpiresAfterTwentyFourHoursWithItsPartialFile) {
    const QString partial = storeWithPartialFile();
    const QDateTime now = QDateTime::currentDateTimeUtc();

    setModified(now.addSecs(-86400));
    EXPECT_TRUE(store.loadResumeData(now));  // exactly 24 hours: still used
    EXPECT_TRUE(QFile::exists(partial));

    setModified(now.addSecs(-86401));
    EXPECT_FALSE(store.loadResumeData(now));
    EXPECT_FALSE(QFile::exists(dataPath()));
    EXPECT_FALSE(QFile::exists(partial));
}

TEST_F(ResumeDataStoreTest, DeleteRemovesPartialFileButTakeKeepsIt) {
    const QString partial = storeWithPartialFile();
    store.takeResumeData();
    EXPECT_FALSE(QFile::exists(dataPath()));
    EXPECT_TRUE(QFile::exists(partial));

    const QString second = storeWithPartialFile();
    store.deleteResumeData();
    EXPECT_FALSE(QFile::exists(dataPath()));
    EXPECT_FALSE(QFile::exists(second));
    store.deleteResumeData();  // nothing there: no failure
}

// The blob names its partial file; anything but a name this program makes is refused, so stored
// data cannot make the store delete or continue another file.
TEST(ResumeDataTest, DecodeRefusesForeignPartialFiles) {
    ResumeData data;
    data.url = QUrl(QStringLiteral("https://localhost/a.zip"));
    data.validator = "\"v1\"";
    data.bytesReceived = 10;
    data.partialFileName = ResumeData::newPartialFileName();
    EXPECT_EQ(ResumeData::decode(data.encode()), data);

    for (const QString& name : {QStringLiteral("../../home/user/.bashrc"), QStringLiteral("/etc/passwd"),
                                QStringLiteral("kelpa-partial-../x"), QString()}) {
        ResumeData bad = data;
        bad.partialFileName = name;
        EXPECT_FALSE(ResumeData::decode(bad.encode())) << name.toStdString();
    }
    ResumeData header = data;
    header.validator = "\"v1\"\r\nX-Injected: 1";
    EXPECT_FALSE(ResumeData::decode(header.encode()));
    EXPECT_FALSE(ResumeData::decode("not json"));
}

// Stored data is outside input: it must name an https URL, so it cannot send the continuation in
// the clear or to another kind of resource.
TEST(ResumeDataTest, DecodeRefusesAnythingButHttps) {
    ResumeData data;
    data.validator = "\"v1\"";
    data.bytesReceived = 10;
    data.partialFileName = ResumeData::newPartialFileName();
    for (const char* url : {"http://localhost/a.zip", "file:///etc/passwd", "ftp://localhost/a.zip", "/a.zip"}) {
        data.url = QUrl(QString::fromLatin1(url));
        EXPECT_FALSE(ResumeData::decode(data.encode())) << url;
    }
}

// Ranges held beyond the first bytes are stored as a list with the body's length; a list that does not
// describe apart, ordered ranges inside that length is refused, so no write lands outside the body.
TEST(ResumeDataTest, LaterRangesAreKeptAndCheckedAgainstTheLength) {
    ResumeData data;
    data.url = QUrl(QStringLiteral("https://localhost/a.zip"));
    data.validator = "\"v1\"";
    data.bytesReceived = 10;
    data.partialFileName = ResumeData::newPartialFileName();
    data.laterRanges = {{20, 30}, {40, 100}};
    data.totalBytes = 100;
    EXPECT_EQ(ResumeData::decode(data.encode()), data);
    ResumeData noneFromStart = data;
    noneFromStart.bytesReceived = 0;
    EXPECT_EQ(ResumeData::decode(noneFromStart.encode()), noneFromStart);

    struct Bad {
        const char* name;
        QList<ResumeData::Range> ranges;
        qint64 total = 100;
    };
    const std::vector<Bad> bad = {
        {"past the length", {{20, 30}, {40, 100}}, 99},
        {"overlapping", {{20, 45}, {40, 100}}},
        {"touching the first bytes", {{10, 30}}},
        {"out of order", {{40, 100}, {20, 30}}},
        {"empty", {{20, 20}}},
    };
    for (const Bad& c : bad) {
        ResumeData wrong = data;
        wrong.laterRanges = c.ranges;
        wrong.totalBytes = c.total;
        EXPECT_FALSE(ResumeData::decode(wrong.encode())) << c.name;
    }
}

}  // namespace
}  // namespace kelpa
