// The stall watchdog against the HTTPS test server: a connection that stops sending without closing
// is replaced by one asking for the rest, and only then.
#include "DownloadFixture.h"

#include "testing/FakeNetworkMonitor.h"

#include <atomic>

namespace kelpa {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr qint64 archiveSize = 1024 * 1024;
constexpr qint64 stallAt = 256 * 1024;

class StallWatchdogTest : public DownloadFixture {
protected:
    DownloadLocations quickWatchdog(std::chrono::milliseconds inactivity = 60s) const {
        DownloadLocations where = locations();
        where.stallTimeout = 300ms;
        where.inactivityTimeout = inactivity;
        return where;
    }

    // The first request gets `first`; every later one `later` (both with the archive's body).
    void serve(const QByteArray& archive, std::function<void(ScriptedResponse&)> first,
               std::function<void(ScriptedResponse&)> later = {}) {
        auto count = std::make_shared<std::atomic<int>>(0);
        server.setHandler([=](const RecordedRequest&) {
            ScriptedResponse response = archiveResponse(archive);
            if (count->fetch_add(1) == 0) {
                first(response);
            } else if (later) {
                later(response);
            }
            return response;
        });
    }

    static QString fileOf(const std::optional<DownloadOutcome>& outcome) {
        if (!outcome || outcome->isDetached() || !outcome->result().ok()) return {};
        return outcome->result()->file.toLocalFile();
    }
};

// The server stops after a quarter of the body and holds the connection open: a new connection asks
// for the rest with the validator, and the file is whole.
TEST_F(StallWatchdogTest, StalledConnectionIsReplacedByRangeFromBytesHeld) {
    const QByteArray archive = archiveBytes(archiveSize);
    serve(archive, [](ScriptedResponse& r) { r.stallAfterBodyBytes = stallAt; });
    auto manager = makeManager(nullptr, quickWatchdog());

    const auto outcome = runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/a.zip")), archiveSize)));

    ASSERT_EQ(readAll(fileOf(outcome)), archive);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_TRUE(requests[0].header("Range").isEmpty());
    EXPECT_EQ(requests[1].header("Range"), "bytes=" + QByteArray::number(stallAt) + '-');
    EXPECT_EQ(requests[1].header("If-Range"), QByteArray("\"archive-v1\""));
    EXPECT_EQ(server.connectionCount(), 2);
    EXPECT_TRUE(spinUntil([&] { return server.stalledCount() == 0; }, 5s));  // the stalled one was dropped
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().bytesWritten, archiveSize);
    EXPECT_TRUE(partialFiles().isEmpty());
}

// The replacement hears another version (If-Range did not match): the resume rules start over from
// the first byte rather than append to the bytes held.
TEST_F(StallWatchdogTest, ReplacementOfAnotherVersionStartsFromZero) {
    const QByteArray archive = archiveBytes(archiveSize);
    const QByteArray newer = archiveBytes(archiveSize, 2);
    serve(
        archive, [](ScriptedResponse& r) { r.stallAfterBodyBytes = stallAt; },
        [newer](ScriptedResponse& r) {
            r.body = newer;
            r.etag = "\"archive-v2\"";
        });
    auto manager = makeManager(nullptr, quickWatchdog());

    const auto outcome = runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/a.zip")), archiveSize)));

    EXPECT_EQ(readAll(fileOf(outcome)), newer);
    ASSERT_EQ(server.requests().size(), 2);
}

// No answer at all to the first request: the same request goes again on a new connection.
TEST_F(StallWatchdogTest, RequestWithoutAnswerIsSentAgain) {
    const QByteArray archive = archiveBytes(archiveSize);
    serve(archive, [](ScriptedResponse& r) { r.stall = true; });
    auto manager = makeManager(nullptr, quickWatchdog());

    const auto outcome = runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/a.zip")), archiveSize)));

    EXPECT_EQ(readAll(fileOf(outcome)), archive);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_TRUE(requests[1].header("Range").isEmpty());
}

// A slow connection that keeps delivering is never doubled: gaps shorter than the stall time.
TEST_F(StallWatchdogTest, SlowButSteadyConnectionIsKept) {
    const QByteArray archive = archiveBytes(archiveSize);
    serve(archive, [](ScriptedResponse& r) { r.bytesPerSecond = 1024 * 1024; });
    auto manager = makeManager(nullptr, quickWatchdog());

    const auto outcome = runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/a.zip")), archiveSize)));

    EXPECT_EQ(readAll(fileOf(outcome)), archive);
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.connectionCount(), 1);
}

// Where a new connection cannot help, the stalled one is kept until the inactivity time fails the
// transfer: an answer without a validator cannot be continued, and while the network is reported
// down the flow pauses instead.
TEST_F(StallWatchdogTest, StallIsWaitedOutWithoutValidatorOrNetwork) {
    struct Case {
        const char* name;
        bool validator;
        bool networkUp;
    };
    for (const Case c : {Case{"no validator", false, true}, Case{"network down", true, false}}) {
        SCOPED_TRACE(c.name);
        const QByteArray archive = archiveBytes(archiveSize);
        serve(archive, [&](ScriptedResponse& r) {
            r.stallAfterBodyBytes = stallAt;
            if (!c.validator) r.etag.clear();
        });
        const int before = server.requests().size();
        auto monitor = std::make_shared<FakeNetworkMonitor>();
        monitor->publish(c.networkUp);
        auto manager = makeManager(monitor, quickWatchdog(1500ms));

        const auto outcome =
            runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/a.zip")), archiveSize)));

        const ErrorPtr cause = downloadFailure(outcome);
        ASSERT_TRUE(cause);
        EXPECT_TRUE(isUrlError(cause, UrlErrorCode::timedOut)) << cause->code();
        EXPECT_EQ(server.requests().size() - before, 1);
        server.releaseStalled();
    }
}

// Replacements that bring nothing do not keep a dead transfer alive: the inactivity time counts from
// the last byte of any connection.
TEST_F(StallWatchdogTest, InactivityCountsAcrossReplacements) {
    const QByteArray archive = archiveBytes(archiveSize);
    serve(
        archive, [](ScriptedResponse& r) { r.stallAfterBodyBytes = stallAt; },
        [](ScriptedResponse& r) { r.stall = true; });
    auto manager = makeManager(nullptr, quickWatchdog(1500ms));

    const auto outcome =
        runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/a.zip")), archiveSize)), 20s);

    const ErrorPtr cause = downloadFailure(outcome);
    ASSERT_TRUE(cause);
    EXPECT_TRUE(isUrlError(cause, UrlErrorCode::timedOut)) << cause->code();
    // One replacement per stall time at most: 1.5 s / 0.3 s, and the first request.
    const int requests = server.requests().size();
    EXPECT_GE(requests, 3);
    EXPECT_LE(requests, 7);
    EXPECT_TRUE(partialFiles().isEmpty());
}

// A pause while a replacement has not been answered yet keeps the bytes held, and the resume
// continues them.
TEST_F(StallWatchdogTest, PauseDuringReplacementKeepsBytesHeld) {
    const QByteArray archive = archiveBytes(archiveSize);
    serve(
        archive, [](ScriptedResponse& r) { r.stallAfterBodyBytes = stallAt; },
        [](ScriptedResponse& r) { r.stall = true; });
    auto manager = makeManager(nullptr, quickWatchdog());
    auto slot = startInBackground(*manager, server.url(QStringLiteral("/a.zip")), archiveSize);
    ASSERT_TRUE(spinUntil([&] { return server.requests().size() >= 2; }, 10s));

    ASSERT_TRUE(runFor(manager->pauseAndSaveResumeData()));
    ASSERT_TRUE(spinUntil([&] { return slot->has_value(); }, 5s));
    EXPECT_TRUE(slot->value().isDetached());
    server.setHandler([archive](const RecordedRequest&) { return archiveResponse(archive); });
    const auto outcome = runFor(manager->resumeDownload());

    EXPECT_EQ(readAll(fileOf(outcome)), archive);
    EXPECT_EQ(server.requests().last().header("Range"), "bytes=" + QByteArray::number(stallAt) + '-');
}

}  // namespace
}  // namespace kelpa
