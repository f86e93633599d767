// The digest the archive transfer takes while it writes, and the bound the manifest size sets.
#include "DownloadFixture.h"

#include "platform/FileIdentity.h"

#include <QCryptographicHash>

#include <atomic>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

namespace kelpa {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr qint64 archiveSize = 3 * 1024 * 1024 + 123;
constexpr qint64 pausePoint = 1024 * 1024 + 7;

QString base64Sha512(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toBase64());
}

std::optional<FileIdentity> identityOfPath(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    const std::optional<FileIdentity> identity = fileIdentityOf(fd);
    if (fd >= 0) ::close(fd);
    return identity;
}

QString localFile(const std::optional<DownloadOutcome>& outcome) {
    if (!outcome || outcome->isDetached() || !outcome->result().ok()) return {};
    return outcome->result()->file.toLocalFile();
}

using ArchiveDigestTest = DownloadFixture;

// How the continuation of a paused transfer is answered.
enum class Continuation {
    none,               // no pause: one transfer
    partial,            // a 206 for the bytes held: the rest follows them
    newVersionWhole,    // If-Range fails on a new version: the whole new body with a 200
    rangeIgnored,       // the server ignores Range: the whole body with a 200, same entity tag
    newVersionPartial,  // a 206 of another version (If-Range ignored): asked again from zero
};

struct ContinuationCase {
    const char* name;
    Continuation continuation;
};

void PrintTo(const ContinuationCase& row, std::ostream* os) {
    *os << row.name;
}

class DeliveredDigest : public ArchiveDigestTest, public ::testing::WithParamInterface<ContinuationCase> {};

// Whatever way the bytes arrived (in one go; in two parts, the first held from before the pause;
// held first and then sent again from zero), the archive delivered carries the digest of the bytes in
// its file and the identity the file has. When the transfer starts again from zero, the bytes held
// before are another version's: a digest that kept their state would not match.
TEST_P(DeliveredDigest, IsTheDigestOfTheBytesInTheFileUnderItsIdentity) {
    const Continuation continuation = GetParam().continuation;
    const QByteArray archive = archiveBytes(archiveSize);
    const QByteArray other = archiveBytes(archiveSize, 2);
    const bool restarts = continuation != Continuation::none && continuation != Continuation::partial;
    const QByteArray firstBody = restarts ? other : archive;
    std::atomic<int> served{0};
    server.setHandler([&, continuation](const RecordedRequest& request) {
        const bool ranged = !request.header("Range").isEmpty();
        if (continuation == Continuation::none) return archiveResponse(archive);
        if (served++ == 0) {
            ScriptedResponse response = archiveResponse(firstBody);
            response.stallAfterBodyBytes = pausePoint;
            return response;
        }
        ScriptedResponse response = archiveResponse(archive);
        switch (continuation) {
        case Continuation::none:
        case Continuation::partial: break;
        case Continuation::newVersionWhole: response.etag = "\"archive-v2\""; break;
        case Continuation::rangeIgnored: response.acceptRanges = false; break;
        case Continuation::newVersionPartial:
            response.etag = "\"archive-v2\"";
            if (ranged) {
                // The range asked for, of the new version, whatever If-Range said.
                response.acceptRanges = false;
                response.status = 206;
                response.body = archive.mid(pausePoint);
                response.headers.emplaceBack("Content-Range", "bytes " + QByteArray::number(pausePoint) + '-' +
                                                                  QByteArray::number(archiveSize - 1) + '/' +
                                                                  QByteArray::number(archiveSize));
            }
            break;
        }
        return response;
    });
    auto manager = makeManager();
    std::optional<DownloadOutcome> outcome;
    if (continuation == Continuation::none) {
        outcome = runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/a.zip")), archiveSize)), 30s);
    } else {
        const auto first = startInBackground(*manager, server.url(QStringLiteral("/a.zip")), archiveSize);
        ASSERT_TRUE(spinUntil([&] { return !progress.empty() && progress.back().bytesWritten == pausePoint; }, 20s));
        ASSERT_TRUE(runFor(manager->pauseAndSaveResumeData(), 10s));
        ASSERT_TRUE(spinUntil([&] { return first->has_value(); }, 5s));
        outcome = runFor(manager->resumeDownload(), 30s);
    }
    const QString path = localFile(outcome);
    ASSERT_FALSE(path.isEmpty());
    ASSERT_TRUE(readAll(path) == archive);
    const DownloadedArchive& delivered = outcome->result().value();
    EXPECT_EQ(delivered.sha512Base64, base64Sha512(archive));
    EXPECT_EQ(identityOfPath(path), std::optional<FileIdentity>(delivered.identity));
    const int expectedRequests = continuation == Continuation::none                ? 1
                                 : continuation == Continuation::newVersionPartial ? 3
                                                                                   : 2;
    EXPECT_EQ(server.requests().size(), static_cast<size_t>(expectedRequests));
}

INSTANTIATE_TEST_SUITE_P(Continuations, DeliveredDigest,
                         ::testing::Values(ContinuationCase{"None", Continuation::none},
                                           ContinuationCase{"Partial", Continuation::partial},
                                           ContinuationCase{"NewVersionWhole", Continuation::newVersionWhole},
                                           ContinuationCase{"RangeIgnored", Continuation::rangeIgnored},
                                           ContinuationCase{"NewVersionPartial", Continuation::newVersionPartial}),
                         [](const auto& row) { return std::string(row.param.name); });

// The identity delivered is the file's as it was handed over: a write after that shows as another.
TEST_F(ArchiveDigestTest, DeliveredIdentityNoLongerHoldsOnceTheFileChanges) {
    const QByteArray archive = archiveBytes(64 * 1024);
    server.route("/a.zip", archiveResponse(archive));
    auto manager = makeManager();
    const auto outcome = runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/a.zip")))), 30s);
    const QString path = localFile(outcome);
    ASSERT_FALSE(path.isEmpty());
    const FileIdentity delivered = outcome->result()->identity;
    ASSERT_EQ(identityOfPath(path), std::optional<FileIdentity>(delivered));

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("x");
    file.close();
    const std::optional<FileIdentity> appended = identityOfPath(path);
    ASSERT_TRUE(appended);
    EXPECT_NE(*appended, delivered);
}

// A body longer than the manifest's size ends the transfer as soon as it passes that size: nothing
// beyond it reaches the disk, the partial file goes, and the transfer fails.
TEST_F(ArchiveDigestTest, BodyLongerThanTheManifestSizeFailsAtThatSize) {
    constexpr qint64 manifestSize = 1024 * 1024;
    struct Case {
        const char* name;
        ScriptedResponse response;
    };
    ScriptedResponse endless = archiveResponse({}, false);
    endless.sendContentLength = false;
    endless.fillerBodyBytes = std::numeric_limits<qint64>::max() / 2;
    ScriptedResponse declaredLonger = archiveResponse(archiveBytes(manifestSize + 1));
    ScriptedResponse undeclaredLonger = archiveResponse(archiveBytes(4 * manifestSize), false);
    undeclaredLonger.sendContentLength = false;
    for (const Case& c : {Case{"endless body without a length", endless},
                          Case{"length one byte over the manifest size", declaredLonger},
                          Case{"longer body without a length", undeclaredLonger}}) {
        SCOPED_TRACE(c.name);
        progress.clear();
        server.route("/a.zip", c.response);
        auto manager = makeManager();
        const auto outcome =
            runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/a.zip")), manifestSize)), 30s);
        const ErrorPtr underlying = downloadFailure(outcome);
        ASSERT_TRUE(underlying);
        EXPECT_EQ(underlying->code(), static_cast<qint64>(UrlErrorCode::badServerResponse));
        EXPECT_EQ(temporaryEntries(), QStringList{});
        for (const DownloadProgress& p : progress) EXPECT_LE(p.bytesWritten, manifestSize);
    }
}

// Exactly the manifest size is no excess.
TEST_F(ArchiveDigestTest, BodyOfExactlyTheManifestSizeArrives) {
    const QByteArray archive = archiveBytes(256 * 1024);
    ScriptedResponse response = archiveResponse(archive, false);
    response.sendContentLength = false;
    server.route("/a.zip", response);
    auto manager = makeManager();
    const QString path =
        localFile(runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/a.zip")), archive.size())), 30s));
    EXPECT_TRUE(readAll(path) == archive);
}

}  // namespace
}  // namespace kelpa
