// The digest that follows a partial file as it is written.
#include "DownloadFixture.h"

#include "download/FollowingDigest.h"

#include <QCryptographicHash>

namespace kelpa {
namespace {

using namespace test;

QByteArray sha512(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha512);
}

// Bytes held before it starts, then pieces of every size up to several read buffers, each announced
// after it is written: the digest is that of the whole file, in order.
TEST(FollowingDigest, HashesHeldBytesThenEveryWrittenPieceInOrder) {
    QTemporaryDir dir;
    const QByteArray content = archiveBytes(3 * 1024 * 1024 + 5);
    for (const qint64 held : {qint64(0), qint64(1), qint64(700 * 1024)}) {
        SCOPED_TRACE(held);
        const QString path = dir.filePath(QStringLiteral("partial-") + QString::number(held));
        Result<PartialFile> file = PartialFile::create(path);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write(QByteArrayView(content).first(held)));
        FollowingDigest digest(*file, held);
        qint64 written = held;
        for (qint64 piece = 1; written < content.size(); piece = piece * 3 + 1) {
            const qint64 n = std::min(piece, content.size() - written);
            ASSERT_TRUE(file->write(QByteArrayView(content).sliced(written, n)));
            written += n;
            digest.advance(written);
        }
        EXPECT_EQ(digest.finish(), sha512(content));
    }
}

// A file that holds fewer bytes than announced (cut behind the digest's back) gives no digest
// rather than the digest of other bytes; and one dropped unfinished ends at once.
TEST(FollowingDigest, MissingBytesGiveNoDigestAndAnUnfinishedOneEnds) {
    QTemporaryDir dir;
    Result<PartialFile> file = PartialFile::create(dir.filePath(QStringLiteral("partial")));
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("abc"));
    {
        FollowingDigest digest(*file, 3);
        digest.advance(10);
        EXPECT_EQ(digest.finish(), QByteArray());
    }
    FollowingDigest unfinished(*file, 3);
    unfinished.advance(1000);
}

}  // namespace
}  // namespace kelpa
