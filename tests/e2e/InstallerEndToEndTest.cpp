// The real installer against nginx and the collector in network namespaces, one case per outcome
// a user can meet. Each case checks the outcome, the installed bundle, the launch of the sample
// application, the events the collector received, and what is left in the temporary folder.
#include "CollectorProcess.h"
#include "E2ePaths.h"
#include "InstallerSession.h"
#include "ReleaseServer.h"
#include "SampleRelease.h"
#include "testing/CoroTest.h"
#include "testserver/HttpsTestServer.h"

#include "support/ResumeDataLocation.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>

#include <QTemporaryDir>

#include <atomic>
#include <filesystem>

using namespace kelpa::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const QString kApplications = QStringLiteral(KELPA_E2E_APPLICATIONS_DIR);

// The installer's exit statuses, as README lists them.
constexpr int serverError = 5;
constexpr int releaseUnverified = 6;
constexpr int downloadFailed = 7;
constexpr int damagedDownload = 8;
constexpr int quitBeforeTheEnd = 10;
const QString kInstalled = kApplications + QStringLiteral("/kelpa.app");

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QJsonObject paramsOf(const QJsonObject& event) {
    return event.value(QLatin1String("params")).toObject();
}

QString actionOf(const QJsonObject& event) {
    return paramsOf(event).value(QLatin1String("action")).toString();
}

// The events with one action.
QList<QJsonObject> withAction(const QList<QJsonObject>& events, const QString& action) {
    QList<QJsonObject> matching;
    for (const QJsonObject& event : events)
        if (actionOf(event) == action) matching.append(event);
    return matching;
}

QStringList sorted(QStringList list) {
    list.sort();
    return list;
}

// The bundle folder the installer program sits in, or empty.
QString installerBundle() {
    QString bundle = QFileInfo(QStringLiteral(KELPA_E2E_INSTALLER)).absolutePath();
    while (!bundle.endsWith(QLatin1String(".app")) && bundle.count(u'/') > 1) bundle = QFileInfo(bundle).absolutePath();
    return bundle.endsWith(QLatin1String(".app")) ? bundle : QString();
}

class InstallerEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        KELPA_SKIP_WITHOUT_NETWORK_NAMESPACES();
        ASSERT_TRUE(QFileInfo::exists(QStringLiteral(KELPA_E2E_INSTALLER))) << KELPA_E2E_INSTALLER;
        ASSERT_TRUE(world.setUp());
        QDir(kApplications).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(kApplications));
        ASSERT_TRUE(release.build());
    }

    void TearDown() override { QDir(kApplications).removeRecursively(); }

    void startServers(ReleaseServerOptions options = {}, int failEachEvent = 0) {
        server = std::make_unique<ReleaseServer>(world, release.root(), options);
        ASSERT_TRUE(server->start());
        collector = std::make_unique<CollectorProcess>(world, failEachEvent);
        ASSERT_TRUE(collector->start());
    }

    // The release server as a scripted HTTPS server on the release host's address, with the collector.
    void startScriptedServer(
        std::function<kelpa::test::ScriptedResponse(const kelpa::test::RecordedRequest&)> handler) {
        kelpa::test::HttpsTestServer::Options options;
        options.address = QHostAddress(QLatin1String(releaseAddress));
        options.port = 443;
        options.networkNamespace = world.serverNamespace().path();
        options.credentials = world.serverCredentials();
        scripted = std::make_unique<kelpa::test::HttpsTestServer>(options);
        scripted->setHandler(std::move(handler));
        collector = std::make_unique<CollectorProcess>(world);
        ASSERT_TRUE(collector->start());
    }

    QByteArray archivePath() const { return "/download/" + release.archiveName().toUtf8(); }

    // Bytes the running download has written so far (its partial file).
    qint64 partialBytes(InstallerSession& session) const {
        qint64 largest = 0;
        for (const QFileInfo& entry :
             QDir(session.workDir()).entryInfoList({QStringLiteral("kelpa-partial-*")}, QDir::Files | QDir::Hidden))
            largest = std::max(largest, entry.size());
        return largest;
    }

    ::testing::AssertionResult waitForPartialBytes(InstallerSession& session, qint64 bytes) {
        if (kelpa::test::spinUntil([&] { return partialBytes(session) >= bytes || !session.running(); }, 60s) &&
            session.running())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the download did not reach " << bytes << " bytes (" << partialBytes(session) << ")\n"
               << session.output().toStdString();
    }

    // The installer ran to its end and installed the release as published: status 0, the release
    // installed and launched, the success events, nothing left.
    void expectInstalledRun(InstallerSession& session) {
        const auto exit = session.waitForExit(90s);
        ASSERT_TRUE(exit.has_value()) << session.output().toStdString();
        EXPECT_EQ(*exit, 0) << session.output().toStdString();
        expectInstalledAndLaunched(session);
        expectSuccessEvents();
        expectNothingLeft(session);
    }

    // Runs the installer (the given program, else the one built) and expects a whole install.
    void expectAWholeInstall(const QString& program = QString()) {
        InstallerSession session(world);
        ASSERT_TRUE(session.start(program));
        expectInstalledRun(session);
    }

    void expectInstalledAndLaunched(InstallerSession& session, uint uid = 0) {
        EXPECT_TRUE(sameTree(release.bundle(), kInstalled));
        ASSERT_TRUE(kelpa::test::spinUntil([&] { return readAll(session.launchRecord()).contains('\n'); }, 10s))
            << "the sample application was not started";
        EXPECT_EQ(readAll(session.launchRecord()),
                  QByteArray::number(uid) + ' ' + kInstalled.toUtf8() + "/Contents/MacOS/kelpa\n");
    }

    // Nothing of a download or an extraction is left; the applications folder holds only the bundle.
    void expectNothingLeft(InstallerSession& session, bool installed = true) {
        for (const QString& folder : {session.temporaryDir(), session.workDir()}) {
            const QStringList left =
                QDir(folder).entryList({QStringLiteral("kelpa-extract-*"), QStringLiteral("kelpa-partial-*"),
                                        QStringLiteral("kelpa-download-*"), QStringLiteral("*.zip")},
                                       QDir::AllEntries | QDir::Hidden | QDir::System);
            EXPECT_EQ(left, QStringList()) << "left in " << folder.toStdString();
        }
        EXPECT_EQ(QDir(kApplications).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                  installed ? QStringList{QStringLiteral("kelpa.app")} : QStringList())
            << "in the applications folder";
        EXPECT_FALSE(QFileInfo::exists(kelpa::resumeDataFilePath(session.cachesDir())));
        if (!installed) {
            EXPECT_EQ(readAll(session.launchRecord()), QByteArray()) << "something was launched";
        }
    }

    // The events of one run, in any order of arrival: the actions given, all from the same run
    // (session, device and campaign), the release's version and size where they are reported.
    void expectEvents(QStringList expected, const QString& campaign = QStringLiteral("direct")) {
        ASSERT_TRUE(kelpa::test::spinUntil([&] { return collector->events().size() >= expected.size(); }, 20s))
            << collector->actions().join(u' ').toStdString();
        const QList<QJsonObject> events = collector->events();
        EXPECT_EQ(sorted(collector->actions()), sorted(expected));
        const QJsonObject first = paramsOf(events.first());
        for (const QJsonObject& event : events) {
            const QJsonObject params = paramsOf(event);
            EXPECT_EQ(event.value(QLatin1String("name")).toString(), QStringLiteral("stub_install"));
            EXPECT_EQ(params.value(QLatin1String("campaign_id")).toString(), campaign) << actionOf(event).toStdString();
            EXPECT_EQ(params.value(QLatin1String("session_id")), first.value(QLatin1String("session_id")));
            EXPECT_EQ(params.value(QLatin1String("device_id")).toString(),
                      event.value(QLatin1String("client_id")).toString());
            if (params.contains(QLatin1String("file_size_mb"))) {
                EXPECT_EQ(params.value(QLatin1String("file_size_mb")).toString(),
                          QString::asprintf("%.1f", static_cast<double>(release.archiveSize()) / 1048576.0));
            }
        }
        for (const QJsonObject& started : withAction(events, QStringLiteral("download_started")))
            EXPECT_EQ(paramsOf(started).value(QLatin1String("kelpa_version")).toString(), release.version());
    }

    void expectSuccessEvents(const QString& campaign = QStringLiteral("direct")) {
        expectEvents({QStringLiteral("installer_launched"), QStringLiteral("download_started"),
                      QStringLiteral("download_completed"), QStringLiteral("install_completed")},
                     campaign);
    }

    // The installer shows an alert, which stays until its button is pressed, and then quits with the
    // status of how it ended.
    void expectAlertThatQuits(InstallerSession& session, std::chrono::milliseconds within, int status) {
        ASSERT_TRUE(session.waitForAlert(within));
        ASSERT_TRUE(session.pressReturnOnAlert());
        const auto exit = session.waitForExit(15s);
        ASSERT_TRUE(exit.has_value()) << "the installer did not quit on its alert";
        EXPECT_EQ(*exit, status) << session.output().toStdString();
    }

    // The next run finds the resume data (younger than a day), continues the transfer and installs.
    void expectNextRunContinuesFrom(InstallerSession& session, qint64 at) {
        ASSERT_TRUE(session.start());
        const auto exit = session.waitForExit(90s);
        ASSERT_TRUE(exit.has_value()) << session.output().toStdString();
        EXPECT_EQ(*exit, 0) << session.output().toStdString();
        expectInstalledAndLaunched(session);
        expectNothingLeft(session);
        expectOneResumedTransfer(at);
    }

    // The archive went out as one plain transfer cut off after at least `from` bytes and one
    // continuation with Range and If-Range that carried the rest. The server logs the cut-off
    // transfer only once its connection has ended, which may be after the continuation.
    void expectOneResumedTransfer(qint64 from) {
        ASSERT_TRUE(kelpa::test::spinUntil([&] { return server->requestsFor(archivePath()).size() >= 2; }, 60s));
        const auto archive = server->requestsFor(archivePath());
        ASSERT_EQ(archive.size(), 2);
        const auto continued = archive[0].status == 206 ? archive[0] : archive[1];
        const auto first = archive[0].status == 206 ? archive[1] : archive[0];
        EXPECT_EQ(first.status, 200);
        EXPECT_EQ(first.range, "-");
        EXPECT_EQ(continued.status, 206);
        const auto range =
            QRegularExpression(QStringLiteral("^bytes=(\\d+)-$")).match(QString::fromLatin1(continued.range));
        ASSERT_TRUE(range.hasMatch()) << continued.range.toStdString();
        EXPECT_GE(range.captured(1).toLongLong(), from);
        EXPECT_NE(continued.ifRange, "-");
        EXPECT_EQ(range.captured(1).toLongLong() + continued.bodyBytes, release.archiveSize());
    }

    E2eWorld world;
    SampleRelease release;
    std::unique_ptr<ReleaseServer> server;
    std::unique_ptr<kelpa::test::HttpsTestServer> scripted;
    std::unique_ptr<CollectorProcess> collector;
};

TEST_F(InstallerEndToEnd, InstallsLaunchesAndReports) {
    ASSERT_NO_FATAL_FAILURE(startServers());
    ASSERT_NO_FATAL_FAILURE(expectAWholeInstall());
    // One manifest, one whole archive.
    EXPECT_EQ(server->requestsFor("/download/latest-mac.yml").size(), 1);
    const auto archive = server->requestsFor(archivePath());
    ASSERT_EQ(archive.size(), 1);
    EXPECT_EQ(archive.first().status, 200);
    EXPECT_EQ(archive.first().bodyBytes, release.archiveSize());
}

// The program needs nothing of the project's outside its bundle's program, information and
// resources: a bundle made of those alone, away from the build, fetches, installs and launches.
TEST_F(InstallerEndToEnd, ABundleOfTheProgramAndItsResourcesAloneInstalls) {
    const QString built = installerBundle();
    if (built.isEmpty()) GTEST_SKIP() << "the installer is not built as a bundle";
    ASSERT_NO_FATAL_FAILURE(startServers());
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QString bundle = elsewhere.filePath(QFileInfo(built).fileName());
    ASSERT_TRUE(QDir().mkpath(bundle + QLatin1String("/Contents")));
    for (const char* part : {"Info.plist", "MacOS", "Resources"}) {
        ASSERT_TRUE(runCommand({QStringLiteral("cp"), QStringLiteral("-a"),
                                built + QLatin1String("/Contents/") + QLatin1String(part),
                                bundle + QLatin1String("/Contents/")}));
    }
    const QString inside = QFileInfo(QStringLiteral(KELPA_E2E_INSTALLER)).absoluteFilePath().mid(built.size());
    expectAWholeInstall(bundle + inside);
}

TEST_F(InstallerEndToEnd, ReplacesTheSameReleaseAlreadyInstalledWhole) {
    ASSERT_NO_FATAL_FAILURE(startServers());
    // An earlier installation of the same version with a file the release no longer has.
    ASSERT_TRUE(runCommand({QStringLiteral("cp"), QStringLiteral("-a"), release.bundle(), kInstalled}));
    QFile extra(kInstalled + QStringLiteral("/Contents/Resources/left-over.txt"));
    ASSERT_TRUE(extra.open(QIODevice::WriteOnly));
    extra.write("from the earlier installation\n");
    extra.close();
    QFile::remove(kInstalled + QStringLiteral("/Contents/Info.plist"));

    InstallerSession session(world);
    ASSERT_TRUE(session.start());
    const auto exit = session.waitForExit(90s);
    ASSERT_TRUE(exit.has_value()) << session.output().toStdString();
    EXPECT_EQ(*exit, 0);
    expectInstalledAndLaunched(session);
    expectSuccessEvents();
    expectNothingLeft(session);
}

// The link goes down at a point of the download and comes back: the transfer continues where it
// stopped, with Range and If-Range, and the install completes.
struct LinkLoss {
    const char* name;
    double fraction;      // of the archive, when the link goes down
    qint64 fromEndBytes;  // or this many bytes before its end, when set
};

class InstallerLinkLoss : public InstallerEndToEnd, public ::testing::WithParamInterface<LinkLoss> {};

TEST_P(InstallerLinkLoss, ResumesWhereTheTransferStopped) {
    ASSERT_NO_FATAL_FAILURE(startServers({0, 1 << 20}));
    const qint64 size = release.archiveSize();
    const qint64 at =
        GetParam().fromEndBytes ? size - GetParam().fromEndBytes : static_cast<qint64>(size * GetParam().fraction);
    InstallerSession session(world);
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(waitForPartialBytes(session, at));
    ASSERT_TRUE(world.setLinkUp(false));
    ASSERT_TRUE(session.waitForAlert(30s));  // the network alert
    ASSERT_TRUE(world.setLinkUp(true));

    const auto exit = session.waitForExit(90s);
    ASSERT_TRUE(exit.has_value()) << session.output().toStdString();
    EXPECT_EQ(*exit, 0);
    expectInstalledAndLaunched(session);
    // A resumed transfer reports its resumption and no completion of its own.
    expectEvents({QStringLiteral("installer_launched"), QStringLiteral("download_started"),
                  QStringLiteral("download_resumed"), QStringLiteral("install_completed")});
    expectNothingLeft(session);

    expectOneResumedTransfer(at);
}

INSTANTIATE_TEST_SUITE_P(Points, InstallerLinkLoss,
                         ::testing::Values(LinkLoss{"Early", 0.05, 0}, LinkLoss{"Middle", 0.5, 0},
                                           LinkLoss{"LastMegabyte", 0, 768 << 10}),
                         [](const auto& point) { return std::string(point.param.name); });

// The link goes for good: the alert offers to keep waiting (Return), which leaves the installer
// waiting; the quit keys then end it, with the status of a quit before the end.
TEST_F(InstallerEndToEnd, LinkDownForGoodWaitsUntilTheUserQuits) {
    ASSERT_NO_FATAL_FAILURE(startServers({0, 1 << 20}));
    InstallerSession session(world);
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(waitForPartialBytes(session, release.archiveSize() / 3));
    ASSERT_TRUE(world.setLinkUp(false));
    ASSERT_TRUE(session.waitForAlert(30s));
    ASSERT_TRUE(session.pressReturnOnAlert());
    ASSERT_TRUE(session.waitForNoAlert(10s));
    ASSERT_TRUE(session.pressKeysOnWindow(QStringLiteral("ctrl+q")));
    const auto exit = session.waitForExit(15s);
    ASSERT_TRUE(exit.has_value()) << "the installer did not quit on Ctrl+Q";
    EXPECT_EQ(*exit, quitBeforeTheEnd);
    EXPECT_FALSE(QFileInfo::exists(kInstalled));
    // Only what happened before the loss was reported; the loss itself is no failure.
    EXPECT_EQ(sorted(collector->actions()),
              sorted({QStringLiteral("installer_launched"), QStringLiteral("download_started")}));
    EXPECT_EQ(readAll(session.launchRecord()), QByteArray());
}

TEST_F(InstallerEndToEnd, ManifestServerErrorIsTriedThreeTimesFiveSecondsApart) {
    ASSERT_NO_FATAL_FAILURE(startServers({500, 0}));
    InstallerSession session(world);
    ASSERT_TRUE(session.start());
    ASSERT_NO_FATAL_FAILURE(expectAlertThatQuits(session, 40s, serverError));
    const auto manifests = server->requestsFor("/download/latest-mac.yml");
    ASSERT_EQ(manifests.size(), 3);
    for (int i = 1; i < 3; ++i) {
        EXPECT_GE(manifests[i].time - manifests[i - 1].time, 4.98);
        EXPECT_LT(manifests[i].time - manifests[i - 1].time, 7.0);
    }
    EXPECT_TRUE(server->requestsFor(archivePath()).isEmpty());
    // A failed manifest fetch sends no event of its own.
    EXPECT_EQ(collector->actions(), QStringList{QStringLiteral("installer_launched")});
    EXPECT_FALSE(QFileInfo::exists(kInstalled));
    expectNothingLeft(session, false);
}

TEST_F(InstallerEndToEnd, CollectorErrorsDelayNothingAndEachEventIsTriedFourTimes) {
    // A download of several seconds leaves the first events time for all their attempts (1 + 2 + 4 s).
    ASSERT_NO_FATAL_FAILURE(startServers({0, 600 << 10}, 3));
    InstallerSession session(world);
    ASSERT_TRUE(session.start());
    const auto exit = session.waitForExit(90s);
    ASSERT_TRUE(exit.has_value()) << session.output().toStdString();
    EXPECT_EQ(*exit, 0);
    expectInstalledAndLaunched(session);
    expectNothingLeft(session);

    // Every attempt of an event carries the same RequestID; the early events went through on their
    // fourth attempt after three answers of 500.
    QHash<QString, QList<int>> attempts;
    for (const QJsonObject& request : collector->requests())
        attempts[request.value(QLatin1String("request_id")).toString()].append(
            request.value(QLatin1String("status")).toInt());
    for (const QJsonObject& event : collector->events()) {
        const QList<int> statuses = attempts.value(event.value(QLatin1String("request_id")).toString());
        EXPECT_EQ(statuses, (QList<int>{500, 500, 500, 200})) << actionOf(event).toStdString();
    }
    const QStringList delivered = collector->actions();
    EXPECT_TRUE(delivered.contains(QStringLiteral("installer_launched"))) << delivered.join(u' ').toStdString();
    EXPECT_TRUE(delivered.contains(QStringLiteral("download_started"))) << delivered.join(u' ').toStdString();
    for (const QList<int>& statuses : attempts) EXPECT_LE(statuses.size(), 4);
}

// A 404 for the archive fails the download once, as a bad server response: the page is not taken
// for the archive, so there is no digest check and no second download.
TEST_F(InstallerEndToEnd, MissingArchiveFailsTheDownloadAsABadServerResponse) {
    ASSERT_NO_FATAL_FAILURE(startServers());
    ASSERT_TRUE(QFile::remove(release.archivePath()));
    InstallerSession session(world);
    ASSERT_TRUE(session.start());
    ASSERT_NO_FATAL_FAILURE(expectAlertThatQuits(session, 40s, serverError));
    const auto archive = server->requestsFor(archivePath());
    ASSERT_EQ(archive.size(), 1);
    EXPECT_EQ(archive.first().status, 404);
    expectEvents(
        {QStringLiteral("installer_launched"), QStringLiteral("download_started"), QStringLiteral("download_failed")});
    for (const QJsonObject& event : collector->events()) {
        if (actionOf(event) == QLatin1String("download_failed")) {
            EXPECT_EQ(paramsOf(event).value(QLatin1String("error_code")).toInteger(), -1011);
        }
    }
    EXPECT_FALSE(QFileInfo::exists(kInstalled));
    expectNothingLeft(session, false);
}

TEST_F(InstallerEndToEnd, ServerStallingMidBodyTimesOut) {
    ASSERT_NO_FATAL_FAILURE(startServers({0, 1 << 20}));
    InstallerSession session(world);
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(waitForPartialBytes(session, release.archiveSize() / 2));
    server->freeze();  // the connection stays open and nothing more arrives
    ASSERT_NO_FATAL_FAILURE(expectAlertThatQuits(session, 100s, downloadFailed));
    server->thaw();
    ASSERT_TRUE(
        kelpa::test::spinUntil([&] { return collector->actions().contains(QStringLiteral("download_failed")); }, 10s));
    const auto failed = withAction(collector->events(), QStringLiteral("download_failed"));
    EXPECT_EQ(paramsOf(failed.first()).value(QLatin1String("error_code")).toInt(), -1001);  // timed out
    EXPECT_FALSE(QFileInfo::exists(kInstalled));
    expectNothingLeft(session, false);
}

TEST_F(InstallerEndToEnd, QuittingWhilePausedContinuesInTheNextRun) {
    ASSERT_NO_FATAL_FAILURE(startServers({0, 1 << 20}));
    InstallerSession session(world);
    ASSERT_TRUE(session.start());
    const qint64 at = release.archiveSize() * 2 / 5;
    ASSERT_TRUE(waitForPartialBytes(session, at));
    ASSERT_TRUE(world.setLinkUp(false));
    // Ctrl+Q on the network alert, which has the focus.
    ASSERT_TRUE(session.waitForAlert(30s));
    ASSERT_TRUE(session.pressKeysOnAlert(QStringLiteral("ctrl+q")));
    const auto exit = session.waitForExit(15s);
    ASSERT_TRUE(exit.has_value()) << "the installer did not quit on Ctrl+Q";
    EXPECT_EQ(*exit, quitBeforeTheEnd);
    EXPECT_TRUE(QFileInfo::exists(kelpa::resumeDataFilePath(session.cachesDir())));
    ASSERT_TRUE(world.setLinkUp(true));

    ASSERT_NO_FATAL_FAILURE(expectNextRunContinuesFrom(session, at));
}

// SIGTERM is a quit: the installer ends at once with the status of a quit, the transfer paused with its resume
// data for the next run, nothing launched; the next run continues where it stopped.
TEST_F(InstallerEndToEnd, TerminatedMidDownloadEndsLikeAQuitAndContinuesInTheNextRun) {
    ASSERT_NO_FATAL_FAILURE(startServers({0, 1 << 20}));
    InstallerSession session(world);
    ASSERT_TRUE(session.start());
    const qint64 at = release.archiveSize() * 2 / 5;
    ASSERT_TRUE(waitForPartialBytes(session, at));
    session.terminate();
    const auto ended = session.waitForExit(10s);
    ASSERT_TRUE(ended.has_value()) << session.output().toStdString();
    EXPECT_EQ(*ended, quitBeforeTheEnd);
    EXPECT_TRUE(QFileInfo::exists(session.cachesDir() + QStringLiteral("/kelpa-installer/download_resume.data")));
    EXPECT_EQ(readAll(session.launchRecord()), QByteArray()) << "something was launched";
    EXPECT_FALSE(QFileInfo::exists(kInstalled));
    ASSERT_NO_FATAL_FAILURE(expectNextRunContinuesFrom(session, at));
}

// An installer killed part-way: the next one downloads afresh, and at its launch (holding the lock)
// removes whatever the killed one left, however young: the partial file, and what a kill during
// the copy leaves besides (a staging folder in the applications folder, the archive, the
// extraction folder), and what a kill inside a state file's write leaves beside it (the new file
// not yet renamed over the resume data or the client identifier).
TEST_F(InstallerEndToEnd, KilledMidDownloadStartsAfreshAndLeavesNothing) {
    ASSERT_NO_FATAL_FAILURE(startServers({0, 1 << 20}));
    InstallerSession session(world);
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(waitForPartialBytes(session, release.archiveSize() / 3));
    session.kill();
    const QStringList leftover = QDir(session.workDir()).entryList({QStringLiteral("kelpa-*")}, QDir::AllEntries);
    ASSERT_EQ(leftover.size(), 1);
    const QString uuid = QStringLiteral("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
    ASSERT_TRUE(runCommand({QStringLiteral("cp"), QStringLiteral("-a"), release.bundle(),
                            kApplications + QStringLiteral("/.kelpa-staging-") + uuid}));
    const QString extraction = session.workDir() + QStringLiteral("/kelpa-extract-") + uuid;
    ASSERT_TRUE(QDir().mkpath(extraction));
    ASSERT_TRUE(runCommand(
        {QStringLiteral("cp"), QStringLiteral("-a"), release.bundle(), extraction + QStringLiteral("/kelpa.app")}));
    ASSERT_TRUE(runCommand({QStringLiteral("cp"), release.archivePath(),
                            session.workDir() + QStringLiteral("/kelpa-download-") + uuid + QStringLiteral(".zip")}));
    const QString unfinishedResumeData =
        session.cachesDir() + QStringLiteral("/kelpa-installer/.download_resume.data.") + uuid;
    const QString unfinishedClientId = session.dataDir() + QStringLiteral("/kelpa/.ga_client_id.") + uuid;
    ASSERT_TRUE(QDir().mkpath(session.dataDir() + QStringLiteral("/kelpa")));
    for (const QString& unfinished : {unfinishedResumeData, unfinishedClientId}) {
        QFile file(unfinished);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << unfinished.toStdString();
        file.write("half");
    }

    ASSERT_TRUE(session.start());
    const auto exit = session.waitForExit(90s);
    ASSERT_TRUE(exit.has_value()) << session.output().toStdString();
    EXPECT_EQ(*exit, 0);
    expectInstalledAndLaunched(session);
    expectNothingLeft(session);
    EXPECT_EQ(QDir(session.workDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList());
    EXPECT_FALSE(QFileInfo::exists(unfinishedResumeData));
    EXPECT_FALSE(QFileInfo::exists(unfinishedClientId));
    ASSERT_TRUE(kelpa::test::spinUntil([&] { return server->requestsFor(archivePath()).size() >= 2; }, 60s));
    for (const ServedRequest& request : server->requestsFor(archivePath())) {
        EXPECT_EQ(request.range, "-");
        EXPECT_EQ(request.status, 200);
    }
}

// A second installer started while the first downloads: it ends at once with status 0 and nothing
// of its own; the first installs, launches and reports once.
TEST_F(InstallerEndToEnd, ASecondInstallerStartedAlongsideEndsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(startServers({0, 1 << 20}));
    InstallerSession session(world);
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(waitForPartialBytes(session, release.archiveSize() / 5));  // the first one still runs
    const auto second = session.runAnotherAlongside(10s);
    ASSERT_TRUE(second.has_value()) << "the second installer did not end";
    EXPECT_EQ(*second, 0);
    EXPECT_TRUE(session.running());
    const auto exit = session.waitForExit(90s);
    ASSERT_TRUE(exit.has_value()) << session.output().toStdString();
    EXPECT_EQ(*exit, 0);
    expectInstalledAndLaunched(session);  // launched once: one line in the record
    expectSuccessEvents();                // each event once
    expectNothingLeft(session);
    EXPECT_EQ(server->requestsFor(archivePath()).size(), 1);
}

// The installer started from a loop-mounted disk image whose file name carries the campaign.
TEST_F(InstallerEndToEnd, CampaignComesFromTheDiskImageName) {
    const QString bundle = installerBundle();
    if (bundle.isEmpty()) GTEST_SKIP() << "the installer is not built as a bundle";
    const QString bundleName = QFileInfo(bundle).fileName();
    const QString inside = QFileInfo(QStringLiteral(KELPA_E2E_INSTALLER)).absoluteFilePath().mid(bundle.size());
    ASSERT_NO_FATAL_FAILURE(startServers());

    QTemporaryDir disk;
    ASSERT_TRUE(disk.isValid());
    const QString stage = disk.filePath(QStringLiteral("stage"));
    const QString image = disk.filePath(QStringLiteral("kelpa-installer-Spring24.dmg"));
    const QString mountPoint = disk.filePath(QFileInfo(bundleName).completeBaseName());
    ASSERT_TRUE(QDir().mkpath(stage) && QDir().mkpath(mountPoint));
    ASSERT_TRUE(runCommand({QStringLiteral("cp"), QStringLiteral("-a"), bundle, stage}));
    ASSERT_TRUE(runCommand({QStringLiteral("truncate"), QStringLiteral("-s"), QStringLiteral("256M"), image}));
    ASSERT_TRUE(runCommand({QStringLiteral("mkfs.ext4"), QStringLiteral("-q"), QStringLiteral("-d"), stage, image}));
    QByteArray device;
    ASSERT_TRUE(
        runCommand({QStringLiteral("losetup"), QStringLiteral("--find"), QStringLiteral("--show"), image}, &device));
    device = device.trimmed();
    struct Detach {
        QString device, mountPoint;
        bool mounted = false;
        ~Detach() {
            if (mounted) (void)runCommand({QStringLiteral("umount"), mountPoint});
            (void)runCommand({QStringLiteral("losetup"), QStringLiteral("-d"), device});
        }
    } detach{QString::fromLatin1(device), mountPoint};
    ASSERT_TRUE(
        runCommand({QStringLiteral("mount"), QStringLiteral("-o"), QStringLiteral("ro"), detach.device, mountPoint}));
    detach.mounted = true;

    InstallerSession session(world);
    ASSERT_TRUE(session.start(mountPoint + u'/' + bundleName + inside));
    const auto exit = session.waitForExit(90s);
    ASSERT_TRUE(exit.has_value()) << session.output().toStdString();
    EXPECT_EQ(*exit, 0) << session.output().toStdString();
    expectInstalledAndLaunched(session);
    expectSuccessEvents(QStringLiteral("spring24"));
    expectNothingLeft(session);
}

// The installer run as a user who may not write into the applications folder: the plain copy is
// refused and the copy goes through the elevation tool (here one that asks nobody).
TEST_F(InstallerEndToEnd, RefusedCopyGoesThroughElevation) {
    const InstallerUser nobody{QStringLiteral("nobody"), 65534, 65534};
    ASSERT_NO_FATAL_FAILURE(startServers());
    fs::permissions(kApplications.toStdString(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                     fs::perms::others_read | fs::perms::others_exec);
    QTemporaryDir tools;
    ASSERT_TRUE(tools.isValid());
    fs::permissions(tools.path().toStdString(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                    fs::perms::others_read | fs::perms::others_exec);
    const QString runner = tools.filePath(QStringLiteral("elevation-runner"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(KELPA_E2E_ELEVATION_RUNNER), runner));
    ASSERT_TRUE(runCommand({QStringLiteral("chown"), QStringLiteral("0:%1").arg(nobody.gid), runner}));
    ASSERT_TRUE(runCommand({QStringLiteral("chmod"), QStringLiteral("4750"), runner}));

    // The installer runs from a copy the user can reach, whatever the build folder's permissions.
    const QString bundle = installerBundle();
    ASSERT_FALSE(bundle.isEmpty());
    ASSERT_TRUE(runCommand({QStringLiteral("cp"), QStringLiteral("-a"), bundle, tools.path()}));
    const QString program = tools.path() + u'/' + QFileInfo(bundle).fileName() +
                            QFileInfo(QStringLiteral(KELPA_E2E_INSTALLER)).absoluteFilePath().mid(bundle.size());

    InstallerSession session(world, nobody);
    session.setElevationTool(runner);
    ASSERT_TRUE(session.start(program));
    const auto exit = session.waitForExit(90s);
    ASSERT_TRUE(exit.has_value()) << session.output().toStdString();
    EXPECT_EQ(*exit, 0) << session.output().toStdString();
    expectInstalledAndLaunched(session, nobody.uid);
    expectSuccessEvents();
    expectNothingLeft(session);
    const QByteArray elevations = readAll(session.elevationRecord());
    EXPECT_TRUE(elevations.startsWith("/bin/sh -c ")) << elevations.toStdString();
    EXPECT_EQ(elevations.count(" kelpa-replace "), 1);
}

// The release server as a scripted HTTPS server: the archive it sends changes between attempts.
class InstallerDigest : public InstallerEndToEnd {
protected:
    void startMismatchingServer(int mismatches) {
        mismatching = release.archivePath() + QStringLiteral(".other");
        ASSERT_TRUE(release.writeMismatchingArchive(mismatching));
        const QByteArray manifest = readAll(release.manifestPath());
        const QByteArray signature = readAll(release.signaturePath());
        const QByteArray good = readAll(release.archivePath());
        const QByteArray bad = readAll(mismatching);
        auto served = std::make_shared<std::atomic<int>>(0);
        archivesServed = served;
        const QByteArray archive = archivePath();
        startScriptedServer([=](const kelpa::test::RecordedRequest& request) {
            kelpa::test::ScriptedResponse response;
            if (request.path == "/download/latest-mac.yml") {
                response.body = manifest;
            } else if (request.path == "/download/latest-mac.yml.sig") {
                response.body = signature;
            } else if (request.path == archive) {
                response.body = served->fetch_add(1) < mismatches ? bad : good;
            } else {
                response.status = 404;
            }
            return response;
        });
    }

    QString mismatching;
    std::shared_ptr<std::atomic<int>> archivesServed;
};

TEST_F(InstallerDigest, TwoMismatchesThenAMatchInstalls) {
    ASSERT_NO_FATAL_FAILURE(startMismatchingServer(2));
    InstallerSession session(world);
    ASSERT_TRUE(session.start());
    const auto exit = session.waitForExit(90s);
    ASSERT_TRUE(exit.has_value()) << session.output().toStdString();
    EXPECT_EQ(*exit, 0);
    expectInstalledAndLaunched(session);
    expectNothingLeft(session);
    EXPECT_EQ(archivesServed->load(), 3);
    ASSERT_TRUE(kelpa::test::spinUntil([&] { return collector->events().size() >= 8; }, 20s));
    EXPECT_EQ(collector->actions().count(QStringLiteral("download_started")), 3);
    EXPECT_EQ(collector->actions().count(QStringLiteral("download_completed")), 3);
    EXPECT_EQ(collector->actions().count(QStringLiteral("install_completed")), 1);
}

TEST_F(InstallerDigest, ThreeMismatchesEndInTheErrorAlert) {
    ASSERT_NO_FATAL_FAILURE(startMismatchingServer(3));
    InstallerSession session(world);
    ASSERT_TRUE(session.start());
    ASSERT_NO_FATAL_FAILURE(expectAlertThatQuits(session, 60s, damagedDownload));
    EXPECT_EQ(archivesServed->load(), 3);
    EXPECT_FALSE(QFileInfo::exists(kInstalled));
    expectNothingLeft(session, false);
    // A digest mismatch is no download or install failure: nothing beyond the three downloads.
    EXPECT_EQ(sorted(collector->actions()),
              sorted({QStringLiteral("installer_launched"), QStringLiteral("download_started"),
                      QStringLiteral("download_started"), QStringLiteral("download_started"),
                      QStringLiteral("download_completed"), QStringLiteral("download_completed"),
                      QStringLiteral("download_completed")}));
}

// ---- Signed releases. The installer under test knows the public halves of two release keys; the
// sample release is signed with the first.

const QByteArray kManifestPath = "/download/latest-mac.yml";
const QByteArray kSignaturePath = "/download/latest-mac.yml.sig";

class InstallerSignature : public InstallerEndToEnd {
protected:
    // A release key made as a publisher makes one, that the installer does not know.
    QString unknownKey() {
        const QString path = keys.filePath(QStringLiteral("unknown.key"));
        EXPECT_TRUE(runCommand({QStringLiteral("openssl"), QStringLiteral("genpkey"), QStringLiteral("-algorithm"),
                                QStringLiteral("ed25519"), QStringLiteral("-out"), path}));
        return path;
    }

    // The release could not be verified: three attempts five seconds apart, each asking for the
    // manifest and its signature and for nothing else; nothing installed or left; the failure
    // reported with its check, and each failed check logged by name.
    void expectUnverified(InstallerSession& session, qint64 code, const QString& check) {
        ASSERT_NO_FATAL_FAILURE(expectAlertThatQuits(session, 40s, releaseUnverified));
        ASSERT_TRUE(kelpa::test::spinUntil([&] { return server->requestsFor(kSignaturePath).size() >= 3; }, 10s));
        const auto manifests = server->requestsFor(kManifestPath);
        ASSERT_EQ(manifests.size(), 3);
        for (int i = 1; i < 3; ++i) EXPECT_GE(manifests[i].time - manifests[i - 1].time, 4.98);
        EXPECT_EQ(server->requestsFor(kSignaturePath).size(), 3);
        for (const ServedRequest& request : server->requests())
            EXPECT_TRUE(request.path == kManifestPath || request.path == kSignaturePath) << request.path.toStdString();
        EXPECT_FALSE(QFileInfo::exists(kInstalled));
        expectNothingLeft(session, false);

        expectEvents({QStringLiteral("installer_launched"), QStringLiteral("download_failed")});
        const auto failed = withAction(collector->events(), QStringLiteral("download_failed"));
        ASSERT_EQ(failed.size(), 1);
        const QJsonObject params = paramsOf(failed.first());
        EXPECT_EQ(params.value(QLatin1String("error_type")).toString(), QStringLiteral("unknown"));
        EXPECT_EQ(params.value(QLatin1String("error_code")).toInteger(), code);
        EXPECT_TRUE(params.value(QLatin1String("error_message"))
                        .toString()
                        .startsWith(QStringLiteral("The release could not be verified")))
            << params.value(QLatin1String("error_message")).toString().toStdString();

        // Without a journal the log lines go to standard output.
        if (!QFileInfo::exists(QStringLiteral("/run/systemd/journal/socket"))) {
            const QByteArray line = "[ReleaseFetch] Release manifest signature check failed: '" + check.toUtf8() + "'";
            EXPECT_EQ(session.output().count(line), 3) << session.output().toStdString();
        }
    }

    QTemporaryDir keys;
};

TEST_F(InstallerSignature, ManifestChangedAfterSigningDownloadsNothing) {
    // The version and digest of another archive, which sits on the server beside it.
    ASSERT_TRUE(release.replaceManifestWithAnotherRelease(QStringLiteral("4.2.1")));
    ASSERT_NO_FATAL_FAILURE(startServers());
    InstallerSession session(world);
    ASSERT_TRUE(session.start());
    ASSERT_NO_FATAL_FAILURE(expectUnverified(session, 3, QStringLiteral("unverified")));
}

TEST_F(InstallerSignature, SignatureByAKeyTheBuildDoesNotKnowDownloadsNothing) {
    ASSERT_TRUE(release.resign(unknownKey()));
    ASSERT_NO_FATAL_FAILURE(startServers());
    InstallerSession session(world);
    ASSERT_TRUE(session.start());
    ASSERT_NO_FATAL_FAILURE(expectUnverified(session, 3, QStringLiteral("unverified")));
}

TEST_F(InstallerSignature, MissingSignatureDownloadsNothing) {
    ASSERT_TRUE(QFile::remove(release.signaturePath()));
    ASSERT_NO_FATAL_FAILURE(startServers());
    InstallerSession session(world);
    ASSERT_TRUE(session.start());
    ASSERT_NO_FATAL_FAILURE(expectUnverified(session, 1, QStringLiteral("missing")));
}

// A publisher rotating keys signs with the second one, which the build already knows.
TEST_F(InstallerSignature, SignedWithTheSecondKeyInstalls) {
    ASSERT_TRUE(release.resign(QStringLiteral(KELPA_E2E_SECOND_RELEASE_KEY_FILE)));
    ASSERT_NO_FATAL_FAILURE(startServers());
    InstallerSession session(world);
    ASSERT_TRUE(session.start());
    ASSERT_NO_FATAL_FAILURE(expectInstalledRun(session));
    EXPECT_EQ(server->requestsFor(kManifestPath).size(), 1);
    EXPECT_EQ(server->requestsFor(kSignaturePath).size(), 1);
    const auto archive = server->requestsFor(archivePath());
    ASSERT_EQ(archive.size(), 1);
    EXPECT_EQ(archive.first().bodyBytes, release.archiveSize());
}

// A server mid-publish: the new manifest is there, its signature still the old one's. The next
// attempt, five seconds later, sees both new and installs.
TEST_F(InstallerSignature, SignatureCatchingUpOnTheSecondAttemptInstalls) {
    const QByteArray oldSignature = readAll(release.signaturePath());
    ASSERT_TRUE(release.resign(QStringLiteral(KELPA_E2E_RELEASE_KEY_FILE)));  // a new manifest and signature
    const QByteArray manifest = readAll(release.manifestPath());
    const QByteArray newSignature = readAll(release.signaturePath());
    ASSERT_NE(oldSignature, newSignature);
    const QByteArray archiveBytes = readAll(release.archivePath());
    const QByteArray archive = archivePath();
    auto signaturesServed = std::make_shared<std::atomic<int>>(0);
    ASSERT_NO_FATAL_FAILURE(startScriptedServer([=](const kelpa::test::RecordedRequest& request) {
        kelpa::test::ScriptedResponse response;
        if (request.path == kManifestPath)
            response.body = manifest;
        else if (request.path == kSignaturePath)
            response.body = signaturesServed->fetch_add(1) == 0 ? oldSignature : newSignature;
        else if (request.path == archive)
            response.body = archiveBytes;
        else
            response.status = 404;
        return response;
    }));
    InstallerSession session(world);
    ASSERT_TRUE(session.start());
    ASSERT_NO_FATAL_FAILURE(expectInstalledRun(session));
    // Manifest and signature twice, then the one archive.
    QList<QByteArray> paths;
    for (const kelpa::test::RecordedRequest& request : scripted->requests()) paths.append(request.path);
    EXPECT_EQ(paths, (QList<QByteArray>{kManifestPath, kSignaturePath, kManifestPath, kSignaturePath, archive}));
}

}  // namespace
