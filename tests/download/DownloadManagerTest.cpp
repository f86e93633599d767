// The archive transfer against the HTTPS test server: files, progress, failures, the manifest fetch.
#include "DownloadFixture.h"

#include "testing/TestFiles.h"
#include "testserver/ConnectProxy.h"

#include <QDirIterator>
#include <QRegularExpression>
#include <QTcpServer>

#include <sys/stat.h>
#include <unistd.h>

namespace kelpa {
namespace {

using namespace test;
using namespace std::chrono_literals;

using DownloadManagerTest = DownloadFixture;

QString localFile(const std::optional<DownloadOutcome>& outcome) {
    if (!outcome || outcome->isDetached() || !outcome->result().ok()) return {};
    return outcome->result()->file.toLocalFile();
}

TEST_F(DownloadManagerTest, LargeArchiveArrivesByteIdenticalWithCumulativeProgress) {
    const QByteArray archive = archiveBytes(8 * 1024 * 1024);
    server.route("/download/kelpa.zip", archiveResponse(archive));
    auto manager = makeManager();

    const auto outcome = runFor(
        manager->startDownload(releaseAt(server.url(QStringLiteral("/download/kelpa.zip")), 2 * archive.size())), 120s);

    const QString path = localFile(outcome);
    ASSERT_FALSE(path.isEmpty());
    const QFileInfo file(path);
    EXPECT_EQ(file.absolutePath(), QFileInfo(temporaryPath()).absoluteFilePath());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^kelpa-download-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.zip$"))
                    .match(file.fileName())
                    .hasMatch())
        << file.fileName().toStdString();
    EXPECT_TRUE(readAll(path) == archive);
    EXPECT_EQ(temporaryEntries(), QStringList{file.fileName()});  // no partial file left behind

    // Reports are delivered on the main thread (the callback appends without a lock).
    ASSERT_TRUE(spinUntil([&] { return !progress.empty() && progress.back().bytesWritten == archive.size(); }, 5s));
    EXPECT_GT(progress.size(), 1u);
    EXPECT_EQ(progress.front().bytesPerSecond, 0);
    for (size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i].totalBytes, archive.size()) << i;  // the server's length beats the manifest's
        EXPECT_TRUE(progress[i].startedAt.isValid());
        if (i > 0) {
            EXPECT_GT(progress[i].bytesWritten, progress[i - 1].bytesWritten) << i;
        }
    }
}

// The work folder is chosen when the download begins, not when the manager is built: a
// "kelpa-installer-{uid}" another user makes in between gives way to the caches folder's work folder,
// and the download goes on there, leaving the other user's folder as it is.
TEST_F(DownloadManagerTest, AnotherUsersWorkFolderMadeAfterTheManagerIsBuiltGivesWayToTheCaches) {
    if (geteuid() != 0) GTEST_SKIP() << "another user needs root";
    constexpr uid_t nobody = 65534;
    QTemporaryDir root;
    ASSERT_EQ(chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
    const QString temporary = root.path() + QStringLiteral("/tmp");
    ASSERT_TRUE(QDir().mkpath(temporary));
    ASSERT_EQ(chmod(QFile::encodeName(temporary).constData(), 01777), 0);
    const QString caches = root.path() + QStringLiteral("/home/.cache");
    DownloadLocations where = locations();
    where.temporaryDirectory = WorkFolder(temporary, caches);
    const QByteArray archive = archiveBytes(64 * 1024);
    server.route("/a.zip", archiveResponse(archive));
    auto manager = makeManager(nullptr, where);

    const QString candidate = temporary + QStringLiteral("/kelpa-installer-") + QString::number(geteuid());
    ASSERT_TRUE(makeFolderAs(nobody, candidate));
    const auto outcome = runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/a.zip")))));
    const QString path = localFile(outcome);
    ASSERT_FALSE(path.isEmpty()) << (downloadFailure(outcome) ? downloadFailure(outcome)->code() : 0);
    EXPECT_EQ(QFileInfo(path).absolutePath(), caches + QStringLiteral("/kelpa-installer/work"));
    EXPECT_TRUE(readAll(path) == archive);
    EXPECT_TRUE(QDir(candidate).isEmpty());
}

// Without a length from the server the total is the manifest size, or 0 without one.
TEST_F(DownloadManagerTest, TotalWithoutContentLengthComesFromManifest) {
    const QByteArray archive = archiveBytes(300 * 1024);
    ScriptedResponse response = archiveResponse(archive, false);
    response.sendContentLength = false;
    server.route("/a.zip", response);

    for (const std::optional<qint64> manifestSize :
         {std::optional<qint64>(archive.size() + 5000), std::optional<qint64>()}) {
        progress.clear();
        auto manager = makeManager();
        const auto outcome =
            runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/a.zip")), manifestSize)));
        EXPECT_TRUE(readAll(localFile(outcome)) == archive);
        ASSERT_TRUE(spinUntil([&] { return !progress.empty() && progress.back().bytesWritten == archive.size(); }, 5s));
        for (const DownloadProgress& p : progress) EXPECT_EQ(p.totalBytes, manifestSize.value_or(0));
    }
}

TEST_F(DownloadManagerTest, TwoDownloadsGiveTwoFiles) {
    server.route("/a.zip", archiveResponse(archiveBytes(1000)));
    auto manager = makeManager();
    const auto first = runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/a.zip")))));
    const auto second = runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/a.zip")))));
    ASSERT_FALSE(localFile(first).isEmpty());
    ASSERT_FALSE(localFile(second).isEmpty());
    EXPECT_NE(localFile(first), localFile(second));
    EXPECT_TRUE(QFile::exists(localFile(first)));
    EXPECT_TRUE(readAll(localFile(first)) == readAll(localFile(second)));
}

// A redirect is followed; only the target's body lands in the file.
TEST_F(DownloadManagerTest, RedirectIsFollowed) {
    const QByteArray archive = archiveBytes(200 * 1024);
    server.route("/a.zip", archiveResponse(archive));
    ScriptedResponse moved;
    moved.status = 302;
    moved.headers = {{"Location", server.url(QStringLiteral("/a.zip")).toEncoded()}};
    moved.body = "<html>moved</html>";
    server.route("/latest.zip", moved);
    auto manager = makeManager();

    const auto outcome = runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/latest.zip")))));

    EXPECT_TRUE(readAll(localFile(outcome)) == archive);
    // Both were asked for; a client may repeat a request whose kept-alive connection the server closed.
    QList<QByteArray> paths;
    for (const RecordedRequest& request : server.requests()) paths.append(request.path);
    EXPECT_TRUE(paths.contains("/latest.zip"));
    EXPECT_EQ(paths.constLast(), QByteArray("/a.zip"));
}

// An answer with an error status fails the download as a bad server response: its page is neither
// written as the archive nor kept, and nothing is stored to continue from.
TEST_F(DownloadManagerTest, ErrorStatusFailsAsABadServerResponseAndKeepsNothing) {
    for (const int status : {404, 500, 403}) {
        SCOPED_TRACE(status);
        progress.clear();
        ScriptedResponse page = archiveResponse("<html><body>no such release</body></html>");
        page.status = status;
        server.route("/missing.zip", page);
        auto manager = makeManager();
        const auto outcome = runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/missing.zip")))));
        const ErrorPtr cause = downloadFailure(outcome);
        ASSERT_TRUE(cause);
        EXPECT_EQ(cause->domain(), QStringLiteral("URL"));
        EXPECT_EQ(cause->code(), -1011);
        EXPECT_TRUE(progress.empty()) << "a byte of the page was written";
        EXPECT_EQ(temporaryEntries(), QStringList{});
        EXPECT_FALSE(QFile::exists(resumeDataPath()));
    }
}

TEST_F(DownloadManagerTest, DroppedConnectionFailsWithTransportCode) {
    ScriptedResponse response = archiveResponse(archiveBytes(4 * 1024 * 1024));
    response.closeAfterBodyBytes = 1024 * 1024;
    server.route("/a.zip", response);
    auto manager = makeManager();

    const auto outcome = runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/a.zip")))));

    const ErrorPtr cause = downloadFailure(outcome);
    ASSERT_TRUE(cause);
    EXPECT_TRUE(isUrlError(cause, UrlErrorCode::networkConnectionLost)) << cause->code();
    EXPECT_TRUE(temporaryEntries().isEmpty());  // the partial file went with the transfer
}

TEST_F(DownloadManagerTest, SilentServerFailsAfterInactivityTimeout) {
    ScriptedResponse response;
    response.stall = true;
    server.route("/a.zip", response);
    DownloadLocations where = locations();
    where.inactivityTimeout = 300ms;
    auto manager = makeManager(nullptr, where);

    const auto outcome = runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/a.zip")))));

    const ErrorPtr cause = downloadFailure(outcome);
    ASSERT_TRUE(cause);
    EXPECT_TRUE(isUrlError(cause, UrlErrorCode::timedOut)) << cause->code();
}

TEST_F(DownloadManagerTest, UntrustedServerFailsWithCertificateError) {
    HttpsTestServer::Options options;
    options.untrustedCertificate = true;
    HttpsTestServer untrusted(options);
    untrusted.route("/a.zip", archiveResponse(archiveBytes(1000)));
    auto manager = makeManager();

    const auto outcome = runFor(manager->startDownload(releaseAt(untrusted.url(QStringLiteral("/a.zip")))));

    const ErrorPtr cause = downloadFailure(outcome);
    ASSERT_TRUE(cause);
    EXPECT_TRUE(isUrlError(cause, UrlErrorCode::serverCertificateUntrusted)) << cause->code();
    EXPECT_TRUE(untrusted.requests().isEmpty());
}

// The body is asked for as stored (so ranges count the same bytes) and lands in a file for this
// user only.
TEST_F(DownloadManagerTest, AsksForIdentityEncodingAndKeepsTheFilePrivate) {
    server.route("/a.zip", archiveResponse(archiveBytes(1000)));
    auto manager = makeManager();
    const auto outcome = runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/a.zip")))));
    const QString path = localFile(outcome);
    ASSERT_FALSE(path.isEmpty());
    EXPECT_EQ(server.requests().last().header("Accept-Encoding"), QByteArray("identity"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The private folder is checked before each use: a start into one that others could reach fails
// and writes nothing there.
TEST_F(DownloadManagerTest, NeverWritesIntoAFolderThatIsNotPrivate) {
    server.route("/a.zip", archiveResponse(archiveBytes(1000)));
    ASSERT_EQ(::chmod(QFile::encodeName(temporaryPath()).constData(), 0777), 0);
    auto manager = makeManager();
    const auto outcome = runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/a.zip")))));
    const ErrorPtr cause = downloadFailure(outcome);
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause->code(), EPERM);
    EXPECT_TRUE(temporaryEntries().isEmpty());
    EXPECT_TRUE(server.requests().isEmpty());
}

// The transfer runs on the download session's own thread, named for the product.
TEST_F(DownloadManagerTest, TransferRunsOnNamedDownloadThread) {
    auto threadNames = [] {
        QStringList names;
        QDirIterator tasks(QStringLiteral("/proc/self/task"), QDir::Dirs | QDir::NoDotAndDotDot);
        while (tasks.hasNext())
            names.append(QString::fromLatin1(readAll(tasks.next() + QStringLiteral("/comm")).trimmed()));
        return names;
    };
    ScriptedResponse response;
    response.stall = true;
    server.route("/a.zip", response);
    auto manager = makeManager();
    const auto outcome = startInBackground(*manager, server.url(QStringLiteral("/a.zip")));
    // The kernel keeps the first 15 characters of a thread's name.
    EXPECT_TRUE(spinUntil([&] { return threadNames().contains(QStringLiteral("com.kelpa.insta")); }, 10s));
    manager.reset();
    ASSERT_TRUE(spinUntil([&] { return outcome->has_value(); }, 5s));
}

TEST_F(DownloadManagerTest, ClosedPortFailsWithCannotConnect) {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();  // nobody listens there now
    QUrl url = server.url(QStringLiteral("/a.zip"));
    url.setPort(port);
    auto manager = makeManager();

    const auto outcome = runFor(manager->startDownload(releaseAt(url)));

    const ErrorPtr cause = downloadFailure(outcome);
    ASSERT_TRUE(cause);
    EXPECT_TRUE(isUrlError(cause, UrlErrorCode::cannotConnectToHost)) << cause->code();
}

// The proxy comes from the environment by the HTTP session's rules: https_proxy, else http_proxy
// (either case), no_proxy for direct hosts; all_proxy is not one of them. The proxy here is a port
// nobody listens on, so a transfer through it cannot connect.
TEST_F(DownloadManagerTest, ProxyComesFromTheEnvironment) {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const QByteArray deadProxy = "http://127.0.0.1:" + QByteArray::number(probe.serverPort());
    probe.close();
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, QByteArray>> environment;
        bool throughProxy;
    };
    const std::vector<Case> cases = {
        {"https_proxy", {{"https_proxy", deadProxy}}, true},
        {"HTTPS_PROXY", {{"HTTPS_PROXY", deadProxy}}, true},
        {"http_proxy for https too", {{"http_proxy", deadProxy}}, true},
        {"HTTP_PROXY", {{"HTTP_PROXY", deadProxy}}, true},
        {"no_proxy names the host", {{"https_proxy", deadProxy}, {"no_proxy", "127.0.0.1"}}, false},
        {"NO_PROXY names the host", {{"https_proxy", deadProxy}, {"NO_PROXY", "127.0.0.1"}}, false},
        {"all_proxy is not honoured", {{"all_proxy", deadProxy}, {"ALL_PROXY", deadProxy}}, false},
        {"nothing set", {}, false},
    };
    const char* names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                           "no_proxy",    "NO_PROXY",    "all_proxy",  "ALL_PROXY"};
    server.route("/a.zip", archiveResponse(archiveBytes(1000)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : names) qunsetenv(name);
        for (const auto& [name, value] : c.environment) qputenv(name, value);
        auto manager = makeManager();

        const auto outcome = runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/a.zip")))));

        for (const char* name : names) qunsetenv(name);
        if (c.throughProxy) {
            const ErrorPtr cause = downloadFailure(outcome);
            ASSERT_TRUE(cause);
            EXPECT_TRUE(isUrlError(cause, UrlErrorCode::cannotConnectToHost)) << cause->code();
        } else {
            EXPECT_FALSE(localFile(outcome).isEmpty());
        }
    }
}

// The archive and the manifest take the same proxy by the same rule: both go through a tunnelling
// proxy on loopback, which records them, and both go direct when no_proxy names the host.
TEST_F(DownloadManagerTest, ArchiveAndManifestTakeTheSameProxy) {
    ConnectProxy proxy;
    ScriptedResponse manifest;
    manifest.body = "version: 3.1.4\npath: a.zip\nsha512: c2hh\nsize: 1000\n";
    server.route("/download/latest-mac.yml", manifest);
    server.route("/a.zip", archiveResponse(archiveBytes(1000)));
    const QByteArray target = "127.0.0.1:" + QByteArray::number(server.port());
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct);
        const ProxyVariables variables({{"https_proxy", proxy.url()}, {"no_proxy", direct ? "127.0.0.0/8" : ""}});
        const qsizetype before = proxy.targets().size();
        auto manager = makeManager();

        const auto info = runFor(manager->fetchReleaseInfo());
        const auto outcome = runFor(manager->startDownload(releaseAt(server.url(QStringLiteral("/a.zip")))));

        EXPECT_TRUE(info && info->ok());
        EXPECT_FALSE(localFile(outcome).isEmpty());
        const QList<QByteArray> expected = direct ? QList<QByteArray>{} : QList<QByteArray>{target, target};
        EXPECT_EQ(proxy.targets().mid(before), expected);
    }
}

TEST_F(DownloadManagerTest, FetchesManifestFromFeedURL) {
    ScriptedResponse manifest;
    manifest.body = "version: 3.1.4\npath: kelpa-3.1.4-mac.zip\nsha512: c2hh\nsize: 42\n";
    server.route("/download/latest-mac.yml", manifest);
    auto manager = makeManager();

    const auto info = runFor(manager->fetchReleaseInfo());

    ASSERT_TRUE(info && info->ok());
    EXPECT_EQ(info->value().version, QStringLiteral("3.1.4"));
    EXPECT_EQ(info->value().downloadURL, server.url(QStringLiteral("/download/kelpa-3.1.4-mac.zip")));
    EXPECT_EQ(info->value().fileSizeBytes, 42);
}

}  // namespace
}  // namespace kelpa
