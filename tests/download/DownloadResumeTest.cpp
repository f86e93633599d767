// Pausing and resuming the archive transfer against the HTTPS test server.
#include "DownloadFixture.h"

#include "download/ResumeData.h"
#include "platform/PartialFile.h"

#include <QSemaphore>

#include <fcntl.h>
#include <sys/stat.h>

namespace kelpa {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr qint64 archiveSize = 4 * 1024 * 1024;
constexpr qint64 pausePoint = 512 * 1024;

class DownloadResumeTest : public DownloadFixture {
protected:
    // Starts a download whose server stalls after pausePoint bytes, waits until they are all reported
    // and pauses it there. The start's outcome is returned.
    std::optional<DownloadOutcome> startAndPause(DownloadManager& manager,
                                                 const QString& path = QStringLiteral("/a.zip")) {
        const auto first = startInBackground(manager, server.url(path));
        EXPECT_TRUE(spinUntil([&] { return !progress.empty() && progress.back().bytesWritten == pausePoint; }, 20s));
        EXPECT_TRUE(runFor(manager.pauseAndSaveResumeData(), 10s));
        EXPECT_TRUE(spinUntil([&] { return first->has_value(); }, 5s));
        return *first;
    }

    std::optional<ResumeData> storedResumeData() const { return ResumeData::decode(readAll(resumeDataPath())); }

    // Holds the rest of the body after pausePoint bytes, so a pause lands exactly there.
    static ScriptedResponse stalling(ScriptedResponse response) {
        response.stallAfterBodyBytes = pausePoint;
        return response;
    }
    static ScriptedResponse stalling(QByteArray body) { return stalling(archiveResponse(std::move(body))); }

    // The first request of a transfer stalls, the continuation comes whole.
    void serve(ScriptedResponse response) {
        server.setHandler([response](const RecordedRequest& request) {
            return request.header("Range").isEmpty() ? stalling(response) : response;
        });
    }

    // Stores resume data as a pause would have left it, with a partial file holding the given bytes.
    ResumeData storeResumeData(DownloadManager& manager, const QByteArray& held,
                               const QString& path = QStringLiteral("/a.zip"),
                               QByteArray validator = "\"archive-v1\"") {
        ResumeData data{server.url(path), std::move(validator), held.size(), ResumeData::newPartialFileName(), {}, 0};
        QFile partial(temporaryPath() + u'/' + data.partialFileName);
        EXPECT_TRUE(partial.open(QIODevice::WriteOnly));
        partial.write(held);
        partial.close();
        manager.resumeDataStore().saveResumeData(data.encode());
        return data;
    }

    static QString localFile(const std::optional<DownloadOutcome>& outcome) {
        if (!outcome || outcome->isDetached() || !outcome->result().ok()) return {};
        return outcome->result()->file.toLocalFile();
    }
};

TEST_F(DownloadResumeTest, PauseThenResumeContinuesWithRangeAndIfRange) {
    const QByteArray archive = archiveBytes(archiveSize);
    serve(archiveResponse(archive));
    auto manager = makeManager();

    const auto first = startAndPause(*manager);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isDetached());

    const auto data = storedResumeData();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->validator, QByteArray("\"archive-v1\""));
    EXPECT_EQ(data->bytesReceived, pausePoint);
    EXPECT_EQ(partialFiles(), QStringList{data->partialFileName});
    EXPECT_EQ(QFileInfo(temporaryPath() + u'/' + data->partialFileName).size(), data->bytesReceived);

    // A second pause without a resume in between finds no running transfer and keeps the data.
    const QByteArray blob = readAll(resumeDataPath());
    EXPECT_TRUE(runFor(manager->pauseAndSaveResumeData(), 5s));
    EXPECT_EQ(readAll(resumeDataPath()), blob);

    progress.clear();
    const auto resumed = runFor(manager->resumeDownload());

    EXPECT_TRUE(readAll(localFile(resumed)) == archive);
    EXPECT_FALSE(QFile::exists(resumeDataPath()));
    EXPECT_TRUE(partialFiles().isEmpty());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_TRUE(requests[0].header("Range").isEmpty());
    EXPECT_EQ(requests[1].header("Range"), "bytes=" + QByteArray::number(data->bytesReceived) + '-');
    EXPECT_EQ(requests[1].header("If-Range"), QByteArray("\"archive-v1\""));
    // The resumed transfer counts on from the bytes held, out of the whole file.
    ASSERT_TRUE(spinUntil([&] { return !progress.empty() && progress.back().bytesWritten == archiveSize; }, 5s));
    EXPECT_GT(progress.front().bytesWritten, data->bytesReceived);
    for (const DownloadProgress& p : progress) EXPECT_EQ(p.totalBytes, archiveSize);
}

// What the server answers to the range request decides: continue, start over, or fail.
TEST_F(DownloadResumeTest, AnswerToRangeRequest) {
    struct Case {
        const char* name;
        std::function<ScriptedResponse(const QByteArray& archive, const QByteArray& changed)> answer;
        bool expectFile;
        bool expectChanged;  // the file holds the changed body
        bool status206AtWrongOffset = false;
    };
    const std::vector<Case> cases = {
        {"file changed on the server: full 200, started over",
         [](const QByteArray&, const QByteArray& changed) {
             ScriptedResponse r = archiveResponse(changed);
             r.etag = "\"archive-v2\"";
             return r;
         },
         true, true},
        {"server ignores ranges now: full 200, started over",
         [](const QByteArray& archive, const QByteArray&) { return archiveResponse(archive, false); }, true, false},
        {"206 starting at the wrong offset",
         [](const QByteArray& archive, const QByteArray&) {
             ScriptedResponse r = archiveResponse(archive.left(100), false);
             r.status = 206;
             r.headers.append({"Content-Range", "bytes 0-99/" + QByteArray::number(archive.size())});
             return r;
         },
         false, false, true},
        {"error status",
         [](const QByteArray&, const QByteArray&) {
             ScriptedResponse r;
             r.status = 500;
             r.body = "oops";
             return r;
         },
         false, false},
    };
    const QByteArray archive = archiveBytes(archiveSize, 7);
    const QByteArray changed = archiveBytes(archiveSize / 2, 8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        progress.clear();
        server.setHandler([&](const RecordedRequest& request) {
            return request.header("Range").isEmpty() ? stalling(archive) : c.answer(archive, changed);
        });
        auto manager = makeManager();
        ASSERT_TRUE(startAndPause(*manager));
        ASSERT_TRUE(QFile::exists(resumeDataPath()));

        const auto resumed = runFor(manager->resumeDownload());

        if (c.expectFile) {
            EXPECT_TRUE(readAll(localFile(resumed)) == (c.expectChanged ? changed : archive));
        } else {
            const ErrorPtr cause = downloadFailure(resumed);
            ASSERT_TRUE(cause);
            EXPECT_TRUE(isUrlError(cause, UrlErrorCode::badServerResponse)) << cause->code();
            // No table is installed here: a text looked up by key reads as its key.
            if (c.status206AtWrongOffset) {
                EXPECT_EQ(cause->localizedDescription(), QStringLiteral("stub_download_resume_mismatch"));
            }
        }
        EXPECT_TRUE(partialFiles().isEmpty());
        for (const QString& name : temporaryEntries()) QFile::remove(temporaryPath() + u'/' + name);
    }
}

// Resume data is kept only when the server accepted byte ranges and sent a strong validator.
TEST_F(DownloadResumeTest, ResumableOnlyWithRangesAndStrongValidator) {
    struct Case {
        const char* name;
        bool acceptRanges;
        QByteArray etag;
        QByteArray lastModified;
        bool resumable;
    };
    const std::vector<Case> cases = {
        {"ranges and strong ETag", true, "\"v1\"", {}, true},
        {"ranges and Last-Modified", true, {}, "Tue, 01 Jul 2025 10:00:00 GMT", true},
        // A date may not stand in If-Range when an entity tag is known: a weak tag makes it unresumable.
        {"ranges, weak ETag and Last-Modified", true, "W/\"v1\"", "Tue, 01 Jul 2025 10:00:00 GMT", false},
        {"ranges and only a weak ETag", true, "W/\"v1\"", {}, false},
        {"ranges without validator", true, {}, {}, false},
        {"strong ETag without ranges", false, "\"v1\"", {}, false},
    };
    const QByteArray archive = archiveBytes(archiveSize);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        progress.clear();
        ScriptedResponse response = archiveResponse(archive);
        response.acceptRanges = c.acceptRanges;
        response.etag = c.etag;
        response.lastModified = c.lastModified;
        serve(response);
        auto manager = makeManager();

        const auto first = startAndPause(*manager);
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->isDetached());
        EXPECT_EQ(QFile::exists(resumeDataPath()), c.resumable);

        const auto resumed = runFor(manager->resumeDownload());
        if (c.resumable) {
            EXPECT_TRUE(readAll(localFile(resumed)) == archive);
            EXPECT_EQ(server.requests().last().header("If-Range"), c.etag.startsWith('"') ? c.etag : c.lastModified);
        } else {
            const ErrorPtr cause = downloadFailure(resumed);
            ASSERT_TRUE(cause);
            EXPECT_TRUE(isUrlError(cause, UrlErrorCode::cancelled)) << cause->code();
        }
        EXPECT_TRUE(partialFiles().isEmpty());
        for (const QString& name : temporaryEntries()) QFile::remove(temporaryPath() + u'/' + name);
    }
}

// A pause right at the end of the body leaves every byte held; the server then answers the range
// with 416 and the complete length. Exactly the bytes held: the file is complete. Anything else fails.
TEST_F(DownloadResumeTest, RangeNotSatisfiableAtTheEnd) {
    struct Case {
        const char* name;
        qint64 held;
        QByteArray contentRange;  // empty: the test server's own "bytes */SIZE"
        bool complete;
    };
    const std::vector<Case> cases = {
        {"every byte held", archiveSize, {}, true},
        {"more held than the server has", archiveSize + 10, {}, false},
        {"416 without a length", archiveSize, "bytes */*", false},
        {"416 naming another length", archiveSize, "bytes */" + QByteArray::number(archiveSize + 1), false},
    };
    const QByteArray archive = archiveBytes(archiveSize, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.setHandler([&](const RecordedRequest&) {
            ScriptedResponse r = archiveResponse(archive);
            if (!c.contentRange.isEmpty()) {
                r = ScriptedResponse{};
                r.status = 416;
                r.headers = {{"Content-Range", c.contentRange}};
                r.body = "<html>416</html>";
            }
            return r;
        });
        auto manager = makeManager();
        const QByteArray held = archive + QByteArray(c.held - archiveSize, 'x');
        const ResumeData data = storeResumeData(*manager, held);

        const auto resumed = runFor(manager->resumeDownload());

        if (c.complete) {
            EXPECT_TRUE(readAll(localFile(resumed)) == archive);
        } else {
            const ErrorPtr cause = downloadFailure(resumed);
            ASSERT_TRUE(cause);
            EXPECT_TRUE(isUrlError(cause, UrlErrorCode::badServerResponse)) << cause->code();
        }
        EXPECT_EQ(server.requests().last().header("Range"), "bytes=" + QByteArray::number(c.held) + '-');
        EXPECT_TRUE(partialFiles().isEmpty());
        for (const QString& name : temporaryEntries()) QFile::remove(temporaryPath() + u'/' + name);
    }
}

// A 206 for the right range but of another version of the file (a server or cache that ignored
// If-Range) must not be spliced onto the bytes held: the transfer starts again from zero.
TEST_F(DownloadResumeTest, PartialAnswerOfAnotherVersionStartsAgainFromZero) {
    struct Case {
        const char* name;
        QByteArray storedValidator;
        HttpHeaders answerValidator;
    };
    const std::vector<Case> cases = {
        {"entity tag changed", "\"archive-v1\"", {{"ETag", "\"archive-v2\""}}},
        {"modification date changed",
         "Tue, 01 Jul 2025 10:00:00 GMT",
         {{"Last-Modified", "Wed, 02 Jul 2025 10:00:00 GMT"}}},
    };
    const QByteArray archive = archiveBytes(archiveSize, 11);
    const QByteArray changed = archiveBytes(archiveSize, 12);
    constexpr qint64 held = 1024 * 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.setHandler([&](const RecordedRequest& request) {
            ScriptedResponse r;
            r.headers = c.answerValidator;
            if (request.header("Range").isEmpty()) {
                r.body = changed;
                r.headers.emplaceBack("Accept-Ranges", "bytes");
            } else {
                r.status = 206;
                r.body = changed.mid(held);
                r.headers.emplaceBack("Content-Range", "bytes " + QByteArray::number(held) + '-' +
                                                           QByteArray::number(archiveSize - 1) + '/' +
                                                           QByteArray::number(archiveSize));
            }
            return r;
        });
        auto manager = makeManager();
        storeResumeData(*manager, archive.left(held), QStringLiteral("/a.zip"), c.storedValidator);
        const qsizetype before = server.requests().size();

        const auto resumed = runFor(manager->resumeDownload());

        EXPECT_TRUE(readAll(localFile(resumed)) == changed);
        const auto requests = server.requests().mid(before);
        ASSERT_EQ(requests.size(), 2);
        EXPECT_EQ(requests[0].header("If-Range"), c.storedValidator);
        EXPECT_TRUE(requests[1].header("Range").isEmpty());
        EXPECT_TRUE(partialFiles().isEmpty());
        for (const QString& name : temporaryEntries()) QFile::remove(temporaryPath() + u'/' + name);
    }
}

// The partial file that stored data names is continued only when it is this user's regular file;
// anything else fails the resume before a request is made and is left alone.
TEST_F(DownloadResumeTest, PartialFileMustBeOwnRegularFile) {
    struct Case {
        const char* name;
        std::function<bool(const QString& partial, const QString& elsewhere)> make;
    };
    const std::vector<Case> cases = {
        {"symbolic link",
         [](const QString& partial, const QString& elsewhere) { return QFile::link(elsewhere, partial); }},
        {"named pipe", [](const QString& partial,
                          const QString&) { return ::mkfifo(QFile::encodeName(partial).constData(), 0600) == 0; }},
        {"another user's file",
         [](const QString& partial, const QString&) {
             QFile file(partial);
             if (!file.open(QIODevice::WriteOnly)) return false;
             file.write(QByteArray(1000, 'a'));
             file.close();
             return ::chown(QFile::encodeName(partial).constData(), 65534, 65534) == 0;
         }},
    };
    server.route("/a.zip", archiveResponse(archiveBytes(archiveSize)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager = makeManager();
        ResumeData data = storeResumeData(*manager, QByteArray(1000, 'a'));
        const QString partial = temporaryPath() + u'/' + data.partialFileName;
        const QString elsewhere = temporaryPath() + QStringLiteral("/elsewhere");
        QFile target(elsewhere);
        ASSERT_TRUE(target.open(QIODevice::WriteOnly));
        target.write(QByteArray(1000, 'a'));
        target.close();
        ASSERT_TRUE(QFile::remove(partial));
        if (!c.make(partial, elsewhere)) GTEST_SKIP() << "cannot make the case here (needs root to change owners)";

        const auto resumed = runFor(manager->resumeDownload(), 10s);

        const ErrorPtr cause = downloadFailure(resumed);
        ASSERT_TRUE(cause);
        // Read by key (no table is installed here), so the alert shows it in the user's language.
        EXPECT_EQ(cause->localizedDescription(), QStringLiteral("stub_download_resume_failed"));
        EXPECT_TRUE(server.requests().isEmpty());
        EXPECT_FALSE(QFile::exists(resumeDataPath()));
        EXPECT_EQ(QFileInfo(elsewhere).size(), 1000);
        QFile::remove(partial);
        QFile::remove(elsewhere);
    }
}

TEST_F(DownloadResumeTest, NewManagerContinuesEarlierPauseInsteadOfURL) {
    const QByteArray archive = archiveBytes(archiveSize);
    serve(archiveResponse(archive));
    {
        auto earlier = makeManager();
        ASSERT_TRUE(startAndPause(*earlier));
    }
    const auto data = storedResumeData();
    ASSERT_TRUE(data);

    auto later = makeManager();
    const auto outcome = runFor(later->startDownload(releaseAt(server.url(QStringLiteral("/other.zip")))));

    EXPECT_TRUE(readAll(localFile(outcome)) == archive);
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(server.requests()[1].path, QByteArray("/a.zip"));
    EXPECT_EQ(server.requests()[1].header("Range"), "bytes=" + QByteArray::number(data->bytesReceived) + '-');
}

// Resume data as installers of this version write it, spelt out byte for byte: a later change of the
// stored form must go on reading it, so a pause made before an update continues after it.
TEST_F(DownloadResumeTest, StoredResumeDataOfTheFirstFormIsContinued) {
    const QByteArray archive = archiveBytes(archiveSize);
    server.route("/a.zip", archiveResponse(archive));
    auto manager = makeManager();
    const QString partialName = QStringLiteral("kelpa-partial-0C5E2A4F-8D1B-4E7A-9F3C-2B6D8E0A1C4F");
    QFile partial(temporaryPath() + u'/' + partialName);
    ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
    partial.write(archive.first(pausePoint));
    partial.close();
    const QByteArray blob = R"({"bytesReceived":524288,"format":1,"partialFile":")" + partialName.toLatin1() +
                            R"(","url":")" + server.url(QStringLiteral("/a.zip")).toEncoded() +
                            R"(","validator":"\"archive-v1\""})";
    manager->resumeDataStore().saveResumeData(blob);

    const auto outcome = runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/a.zip")), archiveSize)));

    EXPECT_TRUE(readAll(localFile(outcome)) == archive);
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].header("Range"), "bytes=" + QByteArray::number(pausePoint) + '-');
    EXPECT_EQ(server.requests()[0].header("If-Range"), QByteArray("\"archive-v1\""));
}

TEST_F(DownloadResumeTest, ExpiredResumeDataIsDeletedWithPartialFileAndStartIsFresh) {
    const QByteArray archive = archiveBytes(archiveSize);
    server.route("/a.zip", stalling(archive));
    auto manager = makeManager();
    ASSERT_TRUE(startAndPause(*manager));
    const auto data = storedResumeData();
    ASSERT_TRUE(data);

    const QByteArray path = QFile::encodeName(resumeDataPath());
    struct stat st {};
    ASSERT_EQ(stat(path.constData(), &st), 0);
    const struct timespec old[2] = {{st.st_mtim.tv_sec - 86401, 0}, {st.st_mtim.tv_sec - 86401, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.constData(), old, 0), 0);

    server.route("/a.zip", archiveResponse(archive));
    const auto outcome = runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/a.zip")))));

    EXPECT_TRUE(readAll(localFile(outcome)) == archive);
    EXPECT_TRUE(server.requests().last().header("Range").isEmpty());
    EXPECT_FALSE(QFile::exists(resumeDataPath()));
    EXPECT_FALSE(QFile::exists(temporaryPath() + u'/' + data->partialFileName));
}

TEST_F(DownloadResumeTest, FreshStartRemovesLeftoverPartialFiles) {
    const QString leftover = temporaryPath() + u'/' + ResumeData::newPartialFileName();
    QFile file(leftover);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    server.route("/a.zip", archiveResponse(archiveBytes(1000)));
    auto manager = makeManager();

    const auto outcome = runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/a.zip")))));

    EXPECT_FALSE(localFile(outcome).isEmpty());
    EXPECT_FALSE(QFile::exists(leftover));
}

// A partial file that a live transfer holds (another instance of the installer) is not a leftover.
TEST_F(DownloadResumeTest, FreshStartSparesPartialFilesOfLiveTransfers) {
    const QString live = temporaryPath() + u'/' + ResumeData::newPartialFileName();
    auto held = PartialFile::create(live);
    ASSERT_TRUE(held);
    const QString leftover = temporaryPath() + u'/' + ResumeData::newPartialFileName();
    {
        auto closed = PartialFile::create(leftover);
        ASSERT_TRUE(closed);
    }
    server.route("/a.zip", archiveResponse(archiveBytes(1000)));
    auto manager = makeManager();

    const auto outcome = runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/a.zip")))));

    EXPECT_FALSE(localFile(outcome).isEmpty());
    EXPECT_TRUE(QFile::exists(live));
    EXPECT_FALSE(QFile::exists(leftover));
}

// Stored data that cannot be continued does not fail a fresh start: it is discarded and the URL is
// downloaded from zero. A resume with the same data still fails.
TEST_F(DownloadResumeTest, StartWithUnusableResumeDataStartsFromZero) {
    struct Case {
        const char* name;
        std::function<void(DownloadManager&)> store;
    };
    const std::vector<Case> cases = {
        {"undecodable blob", [](DownloadManager& m) { m.resumeDataStore().saveResumeData("{not json"); }},
        {"partial file missing",
         [this](DownloadManager& m) {
             const ResumeData data = storeResumeData(m, QByteArray(1000, 'a'));
             QFile::remove(temporaryPath() + u'/' + data.partialFileName);  // a reboot cleared the temporary folder
         }},
        {"partial file short",
         [this](DownloadManager& m) {
             const ResumeData data = storeResumeData(m, QByteArray(1000, 'a'));
             QFile::resize(temporaryPath() + u'/' + data.partialFileName, 10);
         }},
        {"URL in the clear",
         [this](DownloadManager& m) {
             ResumeData data = storeResumeData(m, QByteArray(1000, 'a'));
             data.url.setScheme(QStringLiteral("http"));
             m.resumeDataStore().saveResumeData(data.encode());
         }},
    };
    const QByteArray archive = archiveBytes(archiveSize);
    server.route("/a.zip", archiveResponse(archive));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager = makeManager();
        c.store(*manager);
        const qsizetype before = server.requests().size();

        const auto started = runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/a.zip")))));

        EXPECT_TRUE(readAll(localFile(started)) == archive);
        const auto requests = server.requests().mid(before);
        ASSERT_EQ(requests.size(), 1);
        EXPECT_TRUE(requests[0].header("Range").isEmpty());
        EXPECT_FALSE(QFile::exists(resumeDataPath()));
        EXPECT_TRUE(partialFiles().isEmpty());
        QFile::remove(localFile(started));

        c.store(*manager);
        const auto resumed = runFor(manager->resumeDownload());
        EXPECT_TRUE(downloadFailure(resumed));
        EXPECT_EQ(server.requests().size(), before + 1);
        for (const QString& name : temporaryEntries()) QFile::remove(temporaryPath() + u'/' + name);
    }
}

// A loss in the last moments: the pause detaches the waiting start just as the transfer delivers its
// file. The file is kept and the next resume hands it over without another request.
TEST_F(DownloadResumeTest, FileDeliveredAfterThePauseGoesToTheNextResume) {
    const QByteArray archive = archiveBytes(archiveSize);
    server.route("/a.zip", archiveResponse(archive));
    // The download thread waits with the finished file in place until the pause has detached the
    // caller; the pause's own stop reaches it only after the delivery.
    QSemaphore finished;
    QSemaphore paused;
    DownloadLocations where = locations();
    where.beforeHandingOver = [&] {
        finished.release();
        paused.acquire();
    };
    auto manager = makeManager(nullptr, where);
    const auto first = startInBackground(*manager, server.url(QStringLiteral("/a.zip")));
    ASSERT_TRUE(spinUntil([&] { return finished.available() > 0; }, 20s));
    QCoro::Task<> pause = manager->pauseAndSaveResumeData();  // detaches at once, then waits
    paused.release();
    ASSERT_TRUE(spinUntil([&] { return first->has_value() && pause.isReady(); }, 20s));
    EXPECT_TRUE((*first)->isDetached());
    EXPECT_FALSE(QFile::exists(resumeDataPath()));

    const auto resumed = runFor(manager->resumeDownload());

    EXPECT_TRUE(readAll(localFile(resumed)) == archive);
    EXPECT_EQ(server.requests().size(), 1);
    // Handed over once: a second resume finds nothing.
    EXPECT_TRUE(downloadFailure(runFor(manager->resumeDownload())));
}

// A resume reports its own start time and a speed measured afresh, and keeps the manifest size as
// the total when the continued answer gives no length.
TEST_F(DownloadResumeTest, ResumeStartsTimeAndSpeedAfreshAndKeepsTheManifestSize) {
    const QByteArray archive = archiveBytes(archiveSize);
    constexpr qint64 manifestSize = archiveSize + 5000;
    server.setHandler([&](const RecordedRequest& request) {
        ScriptedResponse r = archiveResponse(archive);
        r.sendContentLength = false;
        if (request.header("Range").isEmpty()) return stalling(r);
        // The rest, with neither a length nor a complete size.
        r = ScriptedResponse{};
        r.status = 206;
        r.sendContentLength = false;
        r.body = archive.mid(pausePoint);
        r.headers = {{"ETag", "\"archive-v1\""},
                     {"Content-Range",
                      "bytes " + QByteArray::number(pausePoint) + '-' + QByteArray::number(archiveSize - 1) + "/*"}};
        return r;
    });
    auto manager = makeManager();
    const auto first = startInBackground(*manager, server.url(QStringLiteral("/a.zip")), manifestSize);
    ASSERT_TRUE(spinUntil([&] { return !progress.empty() && progress.back().bytesWritten == pausePoint; }, 20s));
    const QDateTime firstStart = progress.back().startedAt;
    ASSERT_TRUE(runFor(manager->pauseAndSaveResumeData()));
    ASSERT_TRUE(spinUntil([&] { return QDateTime::currentDateTimeUtc() > firstStart; }, 1s));
    const QDateTime beforeResume = QDateTime::currentDateTimeUtc();
    progress.clear();

    const auto resumed = runFor(manager->resumeDownload());

    EXPECT_TRUE(readAll(localFile(resumed)) == archive);
    ASSERT_TRUE(spinUntil([&] { return !progress.empty() && progress.back().bytesWritten == archiveSize; }, 5s));
    EXPECT_EQ(progress.front().bytesPerSecond, 0);  // one sample: nothing from before the pause
    for (const DownloadProgress& p : progress) {
        EXPECT_GE(p.startedAt, beforeResume);
        EXPECT_EQ(p.totalBytes, manifestSize);
    }
}

TEST_F(DownloadResumeTest, ExpiredDataAtResumeFailsWithCancelled) {
    server.route("/a.zip", archiveResponse(archiveBytes(archiveSize)));
    auto manager = makeManager();
    const ResumeData data = storeResumeData(*manager, QByteArray(1000, 'a'));
    const QByteArray path = QFile::encodeName(resumeDataPath());
    struct stat st {};
    ASSERT_EQ(stat(path.constData(), &st), 0);
    const struct timespec old[2] = {{st.st_mtim.tv_sec - 86401, 0}, {st.st_mtim.tv_sec - 86401, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.constData(), old, 0), 0);

    const auto outcome = runFor(manager->resumeDownload());

    const ErrorPtr cause = downloadFailure(outcome);
    ASSERT_TRUE(cause);
    EXPECT_TRUE(isUrlError(cause, UrlErrorCode::cancelled)) << cause->code();
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_FALSE(QFile::exists(temporaryPath() + u'/' + data.partialFileName));
}

TEST_F(DownloadResumeTest, ResumeWithoutDataFailsAtOnceWithCancelled) {
    auto manager = makeManager();
    EXPECT_TRUE(runFor(manager->pauseAndSaveResumeData(), 1s));  // no transfer: returns, writes nothing
    EXPECT_FALSE(QFile::exists(resumeDataPath()));

    const auto outcome = runFor(manager->resumeDownload(), 1s);

    const ErrorPtr cause = downloadFailure(outcome);
    ASSERT_TRUE(cause);
    EXPECT_TRUE(isUrlError(cause, UrlErrorCode::cancelled)) << cause->code();
    EXPECT_TRUE(server.requests().isEmpty());
}

// A manager destroyed mid-transfer ends its waiting caller instead of leaving it suspended.
TEST_F(DownloadResumeTest, DestroyedManagerDetachesWaitingCall) {
    server.route("/a.zip", stalling(archiveBytes(archiveSize)));
    auto manager = makeManager();
    const auto outcome = startInBackground(*manager, server.url(QStringLiteral("/a.zip")));
    ASSERT_TRUE(spinUntil([&] { return !progress.empty(); }, 20s));

    manager.reset();

    ASSERT_TRUE(spinUntil([&] { return outcome->has_value(); }, 5s));
    EXPECT_TRUE((*outcome)->isDetached());
    EXPECT_TRUE(partialFiles().isEmpty());
}

}  // namespace
}  // namespace kelpa
