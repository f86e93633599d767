// Verification with the digest the download took: used while the file is the one delivered, and
// the file read whole as soon as it is not.
#include "install/FileHasher.h"
#include "install/VerifiedArchive.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using namespace kelpa;

namespace {

const QString marker = QStringLiteral("recorded-digest-not-read-from-the-file");

QString sha512Of(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toBase64());
}

bool writeFile(const QString& path, const QByteArray& bytes, QIODevice::OpenMode mode = QIODevice::WriteOnly) {
    QFile file(path);
    return file.open(mode) && file.write(bytes) == bytes.size();
}

std::optional<FileIdentity> identityOf(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    const auto identity = fileIdentityOf(fd);
    if (fd >= 0) ::close(fd);
    return identity;
}

// File times advance in ticks: waits (bounded) until a change made now gets a later time than the
// recorded one, so a change below is always visible in its times.
bool waitForLaterFileTime(const QTemporaryDir& dir, const FileIdentity& recorded) {
    const QString probe = dir.filePath(QStringLiteral("probe"));
    QDeadlineTimer deadline(2000);
    while (!deadline.hasExpired()) {
        if (!writeFile(probe, "p")) return false;
        const auto now = identityOf(probe);
        if (now && now->changedNs > recorded.changedNs && now->modifiedNs > recorded.modifiedNs) return true;
    }
    return false;
}

struct Change {
    const char* name;
    std::function<void(const QString& path, const QTemporaryDir& dir)> apply;
    QByteArray expectedContent;  // what the file holds afterwards
};

}  // namespace

TEST(RecordedDigestHash, RecordIsUsedOnlyWhileTheFileKeepsItsIdentity) {
    const QByteArray original(200 * 1024, 'a');
    QByteArray sameSizeOther = original;
    sameSizeOther[100] = 'b';

    const std::vector<Change> changes = {
        {"unchanged", [](const QString&, const QTemporaryDir&) {}, original},
        {"one byte appended",
         [](const QString& path, const QTemporaryDir&) { ASSERT_TRUE(writeFile(path, "z", QIODevice::Append)); },
         original + 'z'},
        // The same size, and the old modification time put back: the change time still tells.
        {"rewritten in place with its old modification time",
         [&](const QString& path, const QTemporaryDir&) {
             struct stat before {};
             ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);
             ASSERT_TRUE(writeFile(path, sameSizeOther, QIODevice::ReadWrite));
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
         },
         sameSizeOther},
        {"replaced by another file with other bytes",
         [&](const QString& path, const QTemporaryDir& dir) {
             const QString other = dir.filePath(QStringLiteral("other"));
             ASSERT_TRUE(writeFile(other, sameSizeOther));
             ASSERT_EQ(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()), 0);
         },
         sameSizeOther},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("archive.zip"));
        ASSERT_TRUE(writeFile(path, original));
        const auto identity = identityOf(path);
        ASSERT_TRUE(identity);
        RecordedDigest recorded;
        recorded.record(*identity, marker);
        ASSERT_TRUE(waitForLaterFileTime(dir, *identity));

        change.apply(path, dir);

        const Result<QString> digest = FileHasher::sha512Base64UsingRecord(QUrl::fromLocalFile(path), recorded);
        ASSERT_TRUE(digest);
        const bool unchanged = change.expectedContent == original;
        EXPECT_EQ(*digest, unchanged ? marker : sha512Of(change.expectedContent));
    }
}

// Without a record, or for a file that cannot be opened, the hasher answers as it does alone.
TEST(RecordedDigestHash, WithoutAMatchingRecordTheAnswerIsTheFilesOwn) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("archive.zip"));
    ASSERT_TRUE(writeFile(path, "content"));
    const RecordedDigest empty;
    const auto digest = FileHasher::sha512Base64UsingRecord(QUrl::fromLocalFile(path), empty);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, sha512Of("content"));

    RecordedDigest recorded;
    recorded.record(*identityOf(path), marker);
    const auto missing =
        FileHasher::sha512Base64UsingRecord(QUrl::fromLocalFile(dir.filePath(QStringLiteral("gone"))), recorded);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(FileHasher::asHashError(missing.error()));
}

// Verified from the record, the file is still named to the installation with the identity it has,
// so the installation extracts that file and no other.
TEST(RecordedDigestHash, VerificationFromTheRecordNamesTheFileForTheInstallation) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("archive.zip"));
    ASSERT_TRUE(writeFile(path, "content"));
    const auto identity = identityOf(path);
    ASSERT_TRUE(identity);
    RecordedDigest recorded;
    recorded.record(*identity, marker);
    VerifiedArchive verified;
    const auto digest = sha512Base64Recorded(QUrl::fromLocalFile(path), verified, &recorded);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, marker);
    EXPECT_TRUE(verified.matches(path, *identity));

    ASSERT_TRUE(writeFile(path, "z", QIODevice::Append));
    VerifiedArchive again;
    const auto reread = sha512Base64Recorded(QUrl::fromLocalFile(path), again, &recorded);
    ASSERT_TRUE(reread);
    EXPECT_EQ(*reread, sha512Of("contentz"));
    EXPECT_TRUE(again.matches(path, *identityOf(path)));
}
