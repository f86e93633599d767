// The archive download across a real link that goes away and comes back. The test makes two network
// namespaces joined by a veth pair; the HTTPS server listens in the server's, and the test thread
// enters the client's before it creates the monitor and the download manager, so the monitor's
// netlink sockets, the download thread and its connections all live there.
#include "DownloadFixture.h"
#include "testing/NetworkNamespace.h"

#include "download/NetworkMonitor.h"
#include "download/ResumeData.h"
#include "http/TlsTrust.h"
#include "platform/linux/RtnetlinkPathSource.h"
#include "support/ResumeDataLocation.h"

namespace kelpa {
namespace {

using namespace test;
using namespace std::chrono_literals;

QCoro::Task<> startInto(DownloadManager& manager, QUrl url, qint64 expected, std::optional<DownloadOutcome>& slot) {
    slot = co_await manager.startDownload(releaseAt(std::move(url), expected));
}

TEST(NetnsDownload, pausesWhenTheLinkGoesAndResumesWithARangeWhenItReturns) {
    KELPA_SKIP_WITHOUT_NETWORK_NAMESPACES();
    VethNetwork network;
    ASSERT_TRUE(network.setUp());

    HttpsTestServer::Options options;
    options.address = QHostAddress(QString::fromLatin1(VethNetwork::serverAddress));
    options.networkNamespace = network.server().path();
    options.extraSubjectAltNames = {QString::fromLatin1(VethNetwork::serverAddress)};
    HttpsTestServer server(options);
    constexpr qint64 archiveSize = 4 * 1024 * 1024;
    const QByteArray archive = archiveBytes(archiveSize, 7);
    static constexpr qint64 heldBeforeLoss = 512 * 1024;
    const ScriptedResponse response = archiveResponse(archive);
    // The first answer holds the rest of its body after heldBeforeLoss bytes: the link goes down
    // there. The continuation comes whole.
    server.setHandler([response](const RecordedRequest& request) {
        ScriptedResponse r = response;
        if (request.header("Range").isEmpty()) r.stallAfterBodyBytes = heldBeforeLoss;
        return r;
    });

    QTemporaryDir temporary;
    QTemporaryDir caches;
    DownloadLocations where;
    where.temporaryDirectory = temporary.path();
    where.cachesDirectory = caches.path();
    where.feedURL = server.url(QStringLiteral("/download/latest-mac.yml"));
    where.extraAuthoritiesPem = testCertificateAuthority().caCertificatePem;

    EnteredNetworkNamespace inside(network.client());
    ASSERT_TRUE(inside.entered());

    // Declared before the manager: its destruction may still end a waiting start.
    std::vector<DownloadProgress> progress;
    int lost = 0;
    int restored = 0;
    std::optional<DownloadOutcome> first;

    auto monitor = std::make_shared<NetworkMonitor>(std::make_unique<RtnetlinkPathSource>());
    auto session = std::make_shared<HttpSession>(tlsTrustConfiguration(where.extraAuthoritiesPem));
    auto manager = std::make_shared<DownloadManager>(session, monitor, where);
    manager->onProgress = [&](DownloadProgress p) { progress.push_back(p); };
    manager->onNetworkLost = [&] { ++lost; };
    manager->onNetworkRestored = [&] { ++restored; };

    auto running = startInto(*manager, server.url(QStringLiteral("/kelpa.zip")), archiveSize, first);
    ASSERT_TRUE(spinUntil([&] { return !progress.empty() && progress.back().bytesWritten == heldBeforeLoss; }, 20s));

    // The link goes: the manager reports the loss once, and the transfer is paused as the flow does.
    ASSERT_TRUE(network.setClientLinkUp(false));
    ASSERT_TRUE(spinUntil([&] { return lost > 0; }, 10s));
    EXPECT_TRUE(runFor(manager->pauseAndSaveResumeData(), 10s));
    ASSERT_TRUE(spinUntil([&] { return first.has_value(); }, 5s));
    EXPECT_TRUE(first->isDetached());
    const auto stored = ResumeData::decode(readAll(resumeDataFilePath(caches.path())));
    ASSERT_TRUE(stored);
    const qint64 held = stored->bytesReceived;
    EXPECT_EQ(held, heldBeforeLoss);

    // It comes back: reported once, and the transfer continues from the bytes held.
    ASSERT_TRUE(network.setClientLinkUp(true));
    ASSERT_TRUE(network.addDefaultRoute());
    ASSERT_TRUE(spinUntil([&] { return restored > 0; }, 10s));
    const auto resumed = runFor(manager->resumeDownload(), 30s);
    ASSERT_TRUE(resumed);
    ASSERT_FALSE(resumed->isDetached());
    ASSERT_TRUE(resumed->result().ok()) << resumed->result().error()->localizedDescription().toStdString();
    EXPECT_TRUE(readAll(resumed->result()->file.toLocalFile()) == archive);

    EXPECT_EQ(lost, 1);
    EXPECT_EQ(restored, 1);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_TRUE(requests[0].header("Range").isEmpty());
    EXPECT_EQ(requests[1].header("Range"), "bytes=" + QByteArray::number(held) + '-');
    EXPECT_EQ(requests[1].header("If-Range"), response.etag);
}

constexpr auto changeLimit = std::chrono::seconds(10);

// The monitor built on the real source publishes what the namespace's routes say.
TEST(NetworkMonitorNetns, publishesLossAndReturnOfTheLink) {
    KELPA_SKIP_WITHOUT_NETWORK_NAMESPACES();
    VethNetwork network;
    ASSERT_TRUE(network.setUp());
    EnteredNetworkNamespace inside(network.client());
    ASSERT_TRUE(inside.entered());

    NetworkMonitor monitor(makeSystemNetworkPathSource());
    QObject context;
    std::vector<bool> published;
    monitor.subscribe(&context, [&](bool connected) { published.push_back(connected); });
    EXPECT_TRUE(monitor.isCurrentlyConnected());
    ASSERT_TRUE(spinUntil([&] { return published.size() >= 2; }, changeLimit)) << "initial update";
    EXPECT_TRUE(monitor.isConnected());

    ASSERT_TRUE(network.setClientLinkUp(false));
    EXPECT_TRUE(spinUntil([&] { return !monitor.isConnected(); }, changeLimit));
    EXPECT_FALSE(monitor.isCurrentlyConnected());

    ASSERT_TRUE(network.setClientLinkUp(true));
    ASSERT_TRUE(network.addDefaultRoute());
    EXPECT_TRUE(spinUntil([&] { return monitor.isConnected(); }, changeLimit));
    EXPECT_TRUE(monitor.isCurrentlyConnected());
    EXPECT_EQ(published.front(), true);
}

}  // namespace
}  // namespace kelpa
