// The digest the archive transfer takes while it writes, and the bound the manifest size sets.
#include "DownloadFixture.h"

#include <QCryptographicHash>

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
    return outcome->result().value().toLocalFile();
}

using ArchiveDigestTest = DownloadFixture;

// How the continuation of a paused transfer is answered.
enum class Continuation { none, partial, wholeAgain };

// Whatever way the bytes arrived (in one go; in two parts, the first held from before the pause;
// held first and then sent again from zero), the recorded digest is that of the delivered file,
// under the identity the file has.
TEST_F(ArchiveDigestTest, DeliveredArchiveHasTheDigestOfItsBytesRecordedUnderItsIdentity) {
    const QByteArray archive = archiveBytes(archiveSize);
    const QByteArray other = archiveBytes(archiveSize, 2);
    for (const Continuation continuation : {Continuation::none, Continuation::partial, Continuation::wholeAgain}) {
        SCOPED_TRACE(static_cast<int>(continuation));
        progress.clear();
        digests = std::make_shared<RecordedDigest>();
        // The transfer that is paused sends another version's first bytes when the continuation
        // sends the whole body again: a digest that kept them would not match.
        const QByteArray firstBody = continuation == Continuation::wholeAgain ? other : archive;
        server.setHandler([&, continuation](const RecordedRequest& request) {
            ScriptedResponse response = archiveResponse(request.header("Range").isEmpty() ? firstBody : archive);
            if (continuation == Continuation::none) return response;
            if (request.header("Range").isEmpty()) {
                response.stallAfterBodyBytes = pausePoint;
                return response;
            }
            // A new version: If-Range fails and the whole body comes with a 200.
            if (continuation == Continuation::wholeAgain) response.etag = "\"archive-v2\"";
            return response;
        });
        auto manager = makeManager();
        std::optional<DownloadOutcome> outcome;
        if (continuation == Continuation::none) {
            outcome = runFor(manager->startDownload(server.url(QStringLiteral("/a.zip")), archiveSize), 30s);
        } else {
            const auto first = startInBackground(*manager, server.url(QStringLiteral("/a.zip")), archiveSize);
            ASSERT_TRUE(
                spinUntil([&] { return !progress.empty() && progress.back().bytesWritten == pausePoint; }, 20s));
            ASSERT_TRUE(runFor(manager->pauseAndSaveResumeData(), 10s));
            ASSERT_TRUE(spinUntil([&] { return first->has_value(); }, 5s));
            outcome = runFor(manager->resumeDownload(), 30s);
        }
        const QString path = localFile(outcome);
        ASSERT_FALSE(path.isEmpty());
        ASSERT_TRUE(readAll(path) == archive);
        const std::optional<FileIdentity> identity = identityOfPath(path);
        ASSERT_TRUE(identity);
        EXPECT_EQ(digests->digestFor(*identity), std::optional<QString>(base64Sha512(archive)));
        QFile::remove(path);
    }
}

// A file that is not the delivered one, or no longer as it was delivered, has no recorded digest.
TEST_F(ArchiveDigestTest, RecordHoldsOnlyForTheDeliveredFileAsItWas) {
    const QByteArray archive = archiveBytes(64 * 1024);
    server.route("/a.zip", archiveResponse(archive));
    auto manager = makeManager();
    const QString path =
        localFile(runFor(manager->startDownload(server.url(QStringLiteral("/a.zip")), std::nullopt), 30s));
    ASSERT_FALSE(path.isEmpty());
    const std::optional<FileIdentity> delivered = identityOfPath(path);
    ASSERT_TRUE(delivered);
    ASSERT_TRUE(digests->digestFor(*delivered));

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("x");
    file.close();
    const std::optional<FileIdentity> appended = identityOfPath(path);
    ASSERT_TRUE(appended);
    EXPECT_FALSE(digests->digestFor(*appended));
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
        const auto outcome = runFor(manager->startDownload(server.url(QStringLiteral("/a.zip")), manifestSize), 30s);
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
        localFile(runFor(manager->startDownload(server.url(QStringLiteral("/a.zip")), archive.size()), 30s));
    EXPECT_TRUE(readAll(path) == archive);
}

}  // namespace
}  // namespace kelpa
