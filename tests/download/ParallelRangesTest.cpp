// Parallel byte ranges against the HTTPS test server: connections are added where each one is held
// back, and any answer that does not fit drops the transfer back to one connection.
#include "DownloadFixture.h"

#include "download/ResumeData.h"

#include <QCryptographicHash>

#include <atomic>

namespace kelpa {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr qint64 archiveSize = 4 * 1024 * 1024;
// Each connection of the test server is held to this, so more connections bring more.
constexpr qint64 perConnection = 1024 * 1024;

struct ByteSpan {
    qint64 first = 0;
    qint64 last = -1;  // -1: to the end
};

// The "bytes=FIRST-LAST" or "bytes=FIRST-" of a request; nullopt without a Range.
std::optional<ByteSpan> rangeOf(const RecordedRequest& request) {
    const QByteArray range = request.header("Range");
    if (!range.startsWith("bytes=")) return std::nullopt;
    const QList<QByteArray> ends = range.mid(6).split('-');
    if (ends.size() != 2) return std::nullopt;
    return ByteSpan{ends[0].toLongLong(), ends[1].isEmpty() ? -1 : ends[1].toLongLong()};
}

class ParallelRangesTest : public DownloadFixture {
protected:
    // Steps judged after a tenth of a second, whatever is left, for ranges of 64 KiB or more.
    DownloadLocations quickRanges() const {
        DownloadLocations where = locations();
        where.ranges.minimumTimeLeft = 0ms;
        where.ranges.minimumBytesPerRange = 64 * 1024;
        where.ranges.measuringTime = 100ms;
        return where;
    }

    // Request i (from 0) gets the archive paced per connection, changed by `change` if given.
    void serve(const QByteArray& archive,
               std::function<void(int, const RecordedRequest&, ScriptedResponse&)> change = {},
               qint64 bytesPerSecond = perConnection) {
        auto count = std::make_shared<std::atomic<int>>(0);
        server.setHandler([=](const RecordedRequest& request) {
            ScriptedResponse response = archiveResponse(archive);
            response.bytesPerSecond = bytesPerSecond;
            const int index = count->fetch_add(1);
            if (change) change(index, request, response);
            return response;
        });
    }

    // A 206 for bytes [first, last] of `body` as it stands, If-Range not looked at.
    static void partialAnswer(ScriptedResponse& r, const QByteArray& body, qint64 first, qint64 last) {
        r.acceptRanges = false;
        r.status = 206;
        r.body = body.sliced(first, last + 1 - first);
        r.headers.append({"Content-Range", "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/' +
                                               QByteArray::number(body.size())});
    }

    std::optional<DownloadedArchive> download(DownloadManager& manager, qint64 size = archiveSize) {
        const auto outcome = runFor(manager.startDownload(releaseAt(server.url(QStringLiteral("/a.zip")), size)), 60s);
        if (!outcome || outcome->isDetached() || !outcome->result().ok()) return std::nullopt;
        return outcome->result().value();
    }

    // The file is the archive, the digest delivered with it the archive's, nothing partial is left.
    void expectDelivered(const std::optional<DownloadedArchive>& delivered, const QByteArray& archive) {
        ASSERT_TRUE(delivered);
        EXPECT_TRUE(readAll(delivered->file.toLocalFile()) == archive);
        const QString expected =
            QString::fromLatin1(QCryptographicHash::hash(archive, QCryptographicHash::Sha512).toBase64());
        EXPECT_EQ(delivered->sha512Base64, expected);
        EXPECT_TRUE(partialFiles().isEmpty());
        ASSERT_TRUE(spinUntil([&] { return !progress.empty() && progress.back().bytesWritten == archive.size(); }, 5s));
        for (const DownloadProgress& p : progress) EXPECT_EQ(p.totalBytes, archive.size());
    }
};

// Every connection is capped: the transfer doubles its connections up to eight, each later one asks
// for a closed range with If-Range, and together the ranges cover the body once.
TEST_F(ParallelRangesTest, CappedConnectionsAreJoinedByRangesUpToEight) {
    const QByteArray archive = archiveBytes(archiveSize);
    serve(archive);
    auto manager = makeManager(nullptr, quickRanges());

    expectDelivered(download(*manager), archive);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 8);
    EXPECT_TRUE(requests[0].header("Range").isEmpty());
    std::vector<ByteSpan> spans;
    for (qsizetype i = 1; i < requests.size(); ++i) {
        const auto span = rangeOf(requests[i]);
        ASSERT_TRUE(span && span->last >= span->first) << requests[i].header("Range").toStdString();
        EXPECT_EQ(requests[i].header("If-Range"), QByteArray("\"archive-v1\""));
        spans.push_back(*span);
    }
    // Each range begins at a byte of its own and reaches at least where the next begins (it asked for
    // more before the next one took its second half); the last reaches the end.
    std::sort(spans.begin(), spans.end(), [](const ByteSpan& a, const ByteSpan& b) { return a.first < b.first; });
    EXPECT_GT(spans.front().first, 0);
    EXPECT_EQ(spans.back().last, archiveSize - 1);
    for (std::size_t i = 0; i + 1 < spans.size(); ++i) {
        EXPECT_LT(spans[i].first, spans[i + 1].first);
        EXPECT_GE(spans[i].last + 1, spans[i + 1].first);
    }
}

// The steps end where the rule says: a gain that is never enough stops at four, a rest too short for
// the time rule or too small for two ranges stays on one connection, and so does a body that is not
// the manifest's or cannot be checked range by range.
TEST_F(ParallelRangesTest, ConnectionsAreAddedOnlyWhereTheRuleAllows) {
    struct Case {
        const char* name;
        std::function<void(DownloadLocations&)> rule;
        std::function<void(ScriptedResponse&)> answer;
        qint64 expected;
        qsizetype requests;
    };
    constexpr qint64 size = archiveSize / 4;
    const std::vector<Case> cases = {
        {"no step gains this much", [](DownloadLocations& l) { l.ranges.minimumGain = 100; }, {}, size, 4},
        {"the rest is quicker than the time rule",
         [](DownloadLocations& l) { l.ranges.minimumTimeLeft = 1h; },
         {},
         size,
         1},
        {"too little for two ranges", [](DownloadLocations& l) { l.ranges.minimumBytesPerRange = size; }, {}, size, 1},
        {"no manifest size", {}, {}, 0, 1},
        {"another size than the manifest's", {}, {}, size + 1, 1},
        {"weak entity tag", {}, [](ScriptedResponse& r) { r.etag = "W/\"archive-v1\""; }, size, 1},
        {"no byte ranges", {}, [](ScriptedResponse& r) { r.acceptRanges = false; }, size, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype before = server.requests().size();
        const QByteArray archive = archiveBytes(size);
        serve(archive, [&c](int, const RecordedRequest&, ScriptedResponse& r) {
            if (c.answer) c.answer(r);
        });
        DownloadLocations where = quickRanges();
        if (c.rule) c.rule(where);
        auto manager = makeManager(nullptr, where);
        const auto outcome =
            runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/a.zip")),
                                                    c.expected ? std::optional(c.expected) : std::nullopt)),
                   60s);
        ASSERT_TRUE(outcome && !outcome->isDetached());
        EXPECT_TRUE(outcome->result().ok());
        EXPECT_EQ(server.requests().size() - before, c.requests);
    }
}

// The step to eight is judged on what the step to four brought. On one link that more connections
// do not speed up the steps stop at four; connections that answer late, or pause at first, still
// show what they add, measured once more over twice the time: eight.
TEST_F(ParallelRangesTest, TheStepToEightIsJudgedOnWhatTheStepToFourBrought) {
    struct Case {
        const char* name;
        std::function<void(int index, ScriptedResponse&)> answer;
        qsizetype requests;
    };
    auto link = std::make_shared<SharedLink>(2 * perConnection);
    const std::vector<Case> cases = {
        {"one link for every connection",
         [&link](int, ScriptedResponse& r) {
             r.bytesPerSecond = 0;
             r.link = link;
         },
         4},
        {"each connection capped, the two added for four answering a measuring time late",
         [](int index, ScriptedResponse& r) {
             if (index == 2 || index == 3) r.delayBeforeHeaders = 200ms;
         },
         8},
        {"each connection capped, the two added for four pausing after their first bytes",
         [](int index, ScriptedResponse& r) {
             if (index == 2 || index == 3) r.slowStart = 190ms;
         },
         8},
    };
    const QByteArray archive = archiveBytes(archiveSize);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype before = server.requests().size();
        progress.clear();
        link = std::make_shared<SharedLink>(2 * perConnection);
        serve(archive, [&c](int index, const RecordedRequest&, ScriptedResponse& r) { c.answer(index, r); });
        DownloadLocations where = quickRanges();
        where.ranges.measuringTime = 200ms;
        where.ranges.minimumBytesPerRange = 16 * 1024;
        where.ranges.minimumBytesTaken = archiveSize;  // only the steps add requests
        auto manager = makeManager(nullptr, where);

        expectDelivered(download(*manager), archive);

        EXPECT_EQ(server.requests().size() - before, c.requests);
    }
}

// Any answer to a range that is not its matching 206 of the same version, and a range that ends
// early, drop the transfer back to the first connection, which brings the body whole.
TEST_F(ParallelRangesTest, AnswerThatDoesNotFitDropsBackToOneConnection) {
    struct Case {
        const char* name;
        std::function<void(const ByteSpan& asked, ScriptedResponse&)> answer;
    };
    const QByteArray archive = archiveBytes(archiveSize);
    const QByteArray newer = archiveBytes(archiveSize, 2);
    const std::vector<Case> cases = {
        {"200 to a range", [](const ByteSpan&, ScriptedResponse& r) { r.acceptRanges = false; }},
        {"the file changed: If-Range does not match, the whole newer file comes",
         [newer](const ByteSpan&, ScriptedResponse& r) {
             r.body = newer;
             r.etag = "\"archive-v2\"";
         }},
        {"the file changed: the asked range of the newer file, If-Range ignored",
         [newer](const ByteSpan& asked, ScriptedResponse& r) {
             partialAnswer(r, newer, asked.first, asked.last);
             r.etag = "\"archive-v2\"";
         }},
        {"Content-Range one byte off",
         [archive](const ByteSpan& asked, ScriptedResponse& r) {
             partialAnswer(r, archive, asked.first + 1, asked.last);
         }},
        {"Content-Range short of the end asked for",
         [archive](const ByteSpan& asked, ScriptedResponse& r) {
             partialAnswer(r, archive, asked.first, asked.last - 1);
         }},
        {"the range closes early", [](const ByteSpan&, ScriptedResponse& r) { r.closeAfterBodyBytes = 64 * 1024; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype before = server.requests().size();
        progress.clear();
        serve(
            archive,
            [&c](int index, const RecordedRequest& request, ScriptedResponse& r) {
                const auto asked = rangeOf(request);
                if (index > 0 && asked) c.answer(*asked, r);
            },
            4 * perConnection);
        auto manager = makeManager(nullptr, quickRanges());

        expectDelivered(download(*manager), archive);

        // The first range was the last: one connection from then on.
        EXPECT_EQ(server.requests().size() - before, 2);
    }
}

// A connection whose range is done takes the second half of the largest range still coming, so the
// one connection held back far more than the others (the first, or the first added) does not decide
// the end alone; a half under the minimum stays with the connection that has it.
TEST_F(ParallelRangesTest, AConnectionDoneTakesHalfOfTheLargestRangeLeft) {
    struct Case {
        const char* name;
        int slow;  // the request whose connection is held back
        qint64 minimumTaken;
        bool taken;
    };
    constexpr qint64 size = archiveSize / 4;
    const std::vector<Case> cases = {
        {"the first connection is slow", 0, 16 * 1024, true},
        {"the added connection is slow", 1, 16 * 1024, true},
        {"halves under the minimum stay", 0, size, false},
    };
    const QByteArray archive = archiveBytes(size);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype before = server.requests().size();
        progress.clear();
        serve(
            archive,
            [&c](int index, const RecordedRequest&, ScriptedResponse& r) {
                if (index == c.slow) r.bytesPerSecond = perConnection / 8;
            },
            2 * perConnection);
        DownloadLocations where = quickRanges();
        where.ranges.minimumBytesPerRange = size / 4;  // two connections, never more
        where.ranges.minimumBytesTaken = c.minimumTaken;
        auto manager = makeManager(nullptr, where);
        expectDelivered(download(*manager, size), archive);

        const auto requests = server.requests().mid(before);
        if (!c.taken) {
            EXPECT_EQ(requests.size(), 2);
            continue;
        }
        ASSERT_GT(requests.size(), 2);
        const auto added = rangeOf(requests[1]);
        ASSERT_TRUE(added);
        // The slow connection's part: everything before the added range, or the added range.
        const ByteSpan slowPart = c.slow == 0 ? ByteSpan{0, added->first - 1} : *added;
        for (qsizetype i = 2; i < requests.size(); ++i) {
            const auto span = rangeOf(requests[i]);
            ASSERT_TRUE(span && span->last >= span->first) << requests[i].header("Range").toStdString();
            EXPECT_EQ(requests[i].header("If-Range"), QByteArray("\"archive-v1\""));
            EXPECT_GT(span->first, slowPart.first);
            EXPECT_LE(span->last, slowPart.last);
        }
    }
}

// A pause while several ranges are held keeps each of them; the next run asks only for what is
// missing, every request with If-Range, and the file is the archive.
TEST_F(ParallelRangesTest, PauseWithSeveralRangesHeldIsContinuedInTheNextRun) {
    const QByteArray archive = archiveBytes(archiveSize);
    serve(archive, {}, perConnection / 2);
    std::optional<ResumeData> data;
    {
        auto manager = makeManager(nullptr, quickRanges());
        const auto first = startInBackground(*manager, server.url(QStringLiteral("/a.zip")), archiveSize);
        ASSERT_TRUE(spinUntil(
            [&] {
                return server.requests().size() >= 4 && !progress.empty() &&
                       progress.back().bytesWritten > archiveSize / 4;
            },
            20s));
        ASSERT_TRUE(runFor(manager->pauseAndSaveResumeData(), 10s));
        ASSERT_TRUE(spinUntil([&] { return first->has_value(); }, 5s));
        data = ResumeData::decode(readAll(resumeDataPath()));
    }
    ASSERT_TRUE(data);
    ASSERT_FALSE(data->laterRanges.isEmpty());
    EXPECT_EQ(data->totalBytes, archiveSize);
    const QByteArray partial = readAll(temporaryPath() + u'/' + data->partialFileName);
    EXPECT_TRUE(partial.first(data->bytesReceived) == archive.first(data->bytesReceived));
    for (const ResumeData::Range& held : data->laterRanges) {
        EXPECT_TRUE(partial.sliced(held.first, held.end - held.first) ==
                    archive.sliced(held.first, held.end - held.first));
    }

    const qsizetype before = server.requests().size();
    progress.clear();
    auto next = makeManager(nullptr, quickRanges());
    expectDelivered(download(*next), archive);

    const auto requests = server.requests();
    ASSERT_GT(requests.size(), before + 1);
    for (qsizetype i = before; i < requests.size(); ++i) {
        const auto span = rangeOf(requests[i]);
        ASSERT_TRUE(span);
        EXPECT_EQ(requests[i].header("If-Range"), QByteArray("\"archive-v1\""));
        EXPECT_GE(span->first, data->bytesReceived);
        const qint64 last = span->last < 0 ? archiveSize - 1 : span->last;
        for (const ResumeData::Range& held : data->laterRanges) {
            // What was held is not asked for again; the open range from the start stops at the first.
            if (span->last >= 0)
                EXPECT_TRUE(last < held.first || span->first >= held.end);
            else
                EXPECT_LT(span->first, held.first);
        }
    }
}

// A manager destroyed while several ranges run ends its caller detached and leaves no partial file.
TEST_F(ParallelRangesTest, ManagerDestroyedWhileRangesRunLeavesNothing) {
    const QByteArray archive = archiveBytes(archiveSize);
    serve(archive, {}, perConnection / 2);
    auto manager = makeManager(nullptr, quickRanges());
    const auto outcome = startInBackground(*manager, server.url(QStringLiteral("/a.zip")), archiveSize);
    ASSERT_TRUE(spinUntil([&] { return server.requests().size() >= 4; }, 20s));

    manager.reset();

    ASSERT_TRUE(spinUntil([&] { return outcome->has_value(); }, 5s));
    EXPECT_TRUE((*outcome)->isDetached());
    EXPECT_TRUE(partialFiles().isEmpty());
}

}  // namespace
}  // namespace kelpa
