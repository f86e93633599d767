#include "install/FileHasher.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kelpa;

namespace {

// The standard digest of the file, made by tools outside the program: the raw digest from
// `openssl dgst -sha512 -binary`, piped into `base64 -w0`.
QString referenceDigest(const QString& path) {
    QProcess digest;
    QProcess encode;
    digest.setStandardOutputProcess(&encode);
    digest.start(QStringLiteral("openssl"),
                 {QStringLiteral("dgst"), QStringLiteral("-sha512"), QStringLiteral("-binary"), path});
    encode.start(QStringLiteral("base64"), {QStringLiteral("-w0")});
    if (!digest.waitForFinished(60000) || digest.exitCode() != 0) return QStringLiteral("openssl failed");
    if (!encode.waitForFinished(60000) || encode.exitCode() != 0) return QStringLiteral("base64 failed");
    return QString::fromLatin1(encode.readAllStandardOutput().trimmed());
}

// The lower-case hexadecimal form of the same digest, from `sha512sum`.
QString hexDigest(const QString& path) {
    QProcess tool;
    tool.start(QStringLiteral("sha512sum"), {path});
    if (!tool.waitForFinished(60000)) return {};
    return QString::fromLatin1(tool.readAllStandardOutput().split(' ').value(0));
}

QString writeRandomFile(const QTemporaryDir& dir, qint64 size) {
    const QString path = dir.filePath(QStringLiteral("file-") + QString::number(size));
    QByteArray content(size, Qt::Uninitialized);
    QRandomGenerator generator(static_cast<quint32>(size) + 7u);
    for (char& byte : content) byte = static_cast<char>(generator.bounded(256));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != size) return {};
    return path;
}

bool isUnreadable(const Result<QString>& result) {
    return !result && FileHasher::asHashError(result.error()) != nullptr &&
           FileHasher::asHashError(result.error())->errorCode() == FileHasher::HashError::Code::unreadable;
}

}  // namespace

// Sizes around the 64 KiB read buffer: empty, one byte, one short of a chunk, exactly one chunk (the
// next read ends the loop), one chunk and one byte, several chunks and a tail.
TEST(FileHasher, DigestEqualsTheStandardToolsForEverySizeAroundTheBuffer) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const qint64 size :
         {qint64(0), qint64(1), qint64(65535), qint64(65536), qint64(65537), qint64(3 * 65536 + 17)}) {
        SCOPED_TRACE(size);
        const QString path = writeRandomFile(dir, size);
        ASSERT_FALSE(path.isEmpty());
        const auto digest = FileHasher::sha512Base64(QUrl::fromLocalFile(path));
        ASSERT_TRUE(digest);
        EXPECT_EQ(digest->toStdString(), referenceDigest(path).toStdString());
        EXPECT_EQ(digest->size(), 88);
        EXPECT_TRUE(digest->endsWith(QStringLiteral("==")));
    }
}

TEST(FileHasher, EmptyFileGivesTheDigestOfZeroBytes) {
    QTemporaryDir dir;
    const QString path = writeRandomFile(dir, 0);
    const auto digest = FileHasher::sha512Base64(QUrl::fromLocalFile(path));
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->toStdString(),
              "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==");
}

// The flow compares by exact text: the same digest in hexadecimal or without padding is not equal.
TEST(FileHasher, OtherSpellingsOfTheSameDigestDoNotMatch) {
    QTemporaryDir dir;
    const QString path = writeRandomFile(dir, 65537);
    const auto digest = FileHasher::sha512Base64(QUrl::fromLocalFile(path));
    ASSERT_TRUE(digest);
    const QString hex = hexDigest(path);
    ASSERT_EQ(hex.size(), 128);
    EXPECT_EQ(QByteArray::fromHex(hex.toLatin1()).toBase64(), digest->toLatin1());  // same digest...
    EXPECT_NE(*digest, hex);                                                        // ...other spellings
    QString unpadded = *digest;
    unpadded.chop(2);
    EXPECT_NE(*digest, unpadded);
    EXPECT_NE(*digest, digest->toUpper());
}

TEST(FileHasher, LocationsWithoutAReadableFileAreUnreadable) {
    QTemporaryDir dir;
    const QUrl cases[] = {
        QUrl::fromLocalFile(dir.filePath(QStringLiteral("missing.zip"))),
        QUrl::fromLocalFile(dir.path()),  // a folder
        QUrl(QStringLiteral("https://127.0.0.1/archive.zip")),
        QUrl(),
    };
    for (const QUrl& url : cases) {
        SCOPED_TRACE(url.toString().toStdString());
        EXPECT_TRUE(isUnreadable(FileHasher::sha512Base64(url)));
    }
}

// A file that opens but whose first read fails (this process's memory file reads address 0, which is
// never mapped, so the read reports an I/O error): no partial digest, unreadable.
TEST(FileHasher, FailedReadGivesUnreadableNotAPartialDigest) {
    QFile probe(QStringLiteral("/proc/self/mem"));
    if (!probe.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) GTEST_SKIP() << "no /proc/self/mem here";
    char byte = 0;
    if (probe.read(&byte, 1) >= 0) GTEST_SKIP() << "reading /proc/self/mem does not fail here";
    EXPECT_TRUE(isUnreadable(FileHasher::sha512Base64(QUrl::fromLocalFile(QStringLiteral("/proc/self/mem")))));
}

TEST(FileHasher, AllHashErrorsAreAlike) {
    const auto a = FileHasher::HashError::unreadable();
    const auto b = FileHasher::HashError::unreadable();
    EXPECT_TRUE(*FileHasher::asHashError(a) == *FileHasher::asHashError(b));
    EXPECT_EQ(a->domain(), b->domain());
    EXPECT_EQ(a->code(), b->code());
    EXPECT_EQ(FileHasher::asHashError(posixError(2)), nullptr);
}
