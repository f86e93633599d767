// The end-to-end world on its own, driven by curl from the installer's namespace: names resolve
// to the servers, nginx serves the published release with ranges, the collector takes signed
// events, and a link taken down cuts the servers off.
#include "CollectorProcess.h"
#include "E2ePaths.h"
#include "ReleaseServer.h"
#include "SampleRelease.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QUuid>

using namespace kelpa::e2e;

namespace {

// An unreadable file gives empty bytes, which then fail the comparison with what a server sent.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// With -sS curl prints no progress meter, which runCommand() would mix into the body, but still
// prints errors. The 10 second limit ends a stuck transfer before runCommand()'s 30 seconds do.
// There is no --fail, so an HTTP error status still counts as a successful run and has to be
// checked by the caller.
QStringList curl(kelpa::test::NetworkNamespace& ns, const QStringList& arguments) {
    return E2eWorld::inNamespace(
        ns, QStringList{QStringLiteral("curl"), QStringLiteral("-sS"), QStringLiteral("--max-time"),
                        QStringLiteral("10"), QStringLiteral("--cacert"), QStringLiteral(KELPA_E2E_CA_FILE)} +
                arguments);
}

// Builds the body of one event. client_id and device_id hold the same value, as the installer's
// own events are expected to. The session number is below 2^53, so a double holds it exactly.
QByteArray event(const char* action) {
    const QJsonObject params{{QStringLiteral("action"), QLatin1String(action)},
                             {QStringLiteral("campaign_id"), QStringLiteral("direct")},
                             {QStringLiteral("engagement_time_msec"), 100},
                             {QStringLiteral("session_id"), 17000000000001.0},
                             {QStringLiteral("platform"), QStringLiteral("mac_x64")},
                             {QStringLiteral("os_version"), QStringLiteral("Linux")},
                             {QStringLiteral("device_id"), QStringLiteral("d")},
                             {QStringLiteral("brand"), QStringLiteral("global")},
                             {QStringLiteral("installer_version"), QStringLiteral("0.1.0")}};
    const QJsonObject document{
        {QStringLiteral("client_id"), QStringLiteral("d")},
        {QStringLiteral("events"), QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("stub_install")},
                                                          {QStringLiteral("params"), params}}}}};
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

// The servers are declared after the world and so are destroyed before it, while their namespace
// still exists. The counts and statuses below depend on the order of the requests.
TEST(E2eHarness, ServersAnswerByNameInsideTheInstallersNamespace) {
    KELPA_SKIP_WITHOUT_NETWORK_NAMESPACES();
    E2eWorld world;
    ASSERT_TRUE(world.setUp());
    SampleRelease release(QStringLiteral("4.2.0"), 1 << 20);
    ASSERT_TRUE(release.build());
    ReleaseServer server(world, release.root());
    ASSERT_TRUE(server.start());
    // With 1 here, a correctly signed event is answered 500 the first time and accepted the
    // second.
    CollectorProcess collector(world, 1);
    ASSERT_TRUE(collector.start());
    auto& client = world.installerNamespace();

    QByteArray manifest;
    ASSERT_TRUE(kelpa::e2e::runCommand(
        curl(client, {QStringLiteral("https://releases.kelpa.test/download/latest-mac.yml")}), &manifest));
    EXPECT_EQ(manifest, readAll(release.downloadDir() + QStringLiteral("/latest-mac.yml")));

    // A range request with the validator nginx sent gets the tail of the archive.
    QByteArray head;
    const QString archiveUrl = QStringLiteral("https://releases.kelpa.test/download/") + release.archiveName();
    // -I sends a HEAD request, which fetches the validator without the body and is logged as the
    // first request for the archive.
    ASSERT_TRUE(kelpa::e2e::runCommand(curl(client, {QStringLiteral("-I"), archiveUrl}), &head));
    // Header names may arrive in either case. The quotes are captured because they belong to the
    // validator, and a weak one (W/"...") would not match.
    const auto etag = QRegularExpression(QStringLiteral("(?i)etag: (\"[^\"]+\")")).match(QString::fromLatin1(head));
    ASSERT_TRUE(etag.hasMatch()) << head.toStdString();
    QByteArray tail;
    ASSERT_TRUE(kelpa::e2e::runCommand(
        curl(client, {QStringLiteral("-H"), QStringLiteral("Range: bytes=1000-"), QStringLiteral("-H"),
                      QStringLiteral("If-Range: ") + etag.captured(1), archiveUrl}),
        &tail));
    // Byte positions count from zero, so "bytes=1000-" skips exactly the first 1000 bytes, as
    // mid(1000) does.
    EXPECT_EQ(tail, readAll(release.archivePath()).mid(1000));
    const auto served = server.requestsFor("/download/" + release.archiveName().toUtf8());
    // The HEAD request is entry 0 and the range request entry 1. A validator that did not match
    // would have brought status 200 and the whole archive.
    ASSERT_EQ(served.size(), 2);
    EXPECT_EQ(served[1].status, 206);
    EXPECT_EQ(served[1].range, "bytes=1000-");

    // The collector: a forged signature is refused, a signed event is answered 500 once, then taken.
    const QByteArray requestId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toLatin1();
    // The signature is the hex HMAC-SHA256 of the request ID alone, not of the body. The key file
    // is trimmed because a trailing newline would change the key.
    const QByteArray signature =
        QMessageAuthenticationCode::hash(requestId, readAll(QStringLiteral(KELPA_E2E_SIGNING_KEY_FILE)).trimmed(),
                                         QCryptographicHash::Sha256)
            .toHex();
    // Each call repeats the same request ID and body, so the collector sees further attempts at
    // one event. The body goes to /dev/null and -w prints the status, leaving just "200" or the
    // like as output. A failed run needs no check of its own, as its output matches none of the
    // expected codes.
    auto post = [&](const QByteArray& signed_) {
        QByteArray status;
        [[maybe_unused]] auto ran = kelpa::e2e::runCommand(
            curl(client, {QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                          QStringLiteral("%{http_code}"), QStringLiteral("-H"),
                          QStringLiteral("RequestID: ") + QString::fromLatin1(requestId), QStringLiteral("-H"),
                          QStringLiteral("Signature: ") + QString::fromLatin1(signed_), QStringLiteral("-H"),
                          QStringLiteral("Content-Type: application/json"), QStringLiteral("--data-binary"),
                          QString::fromLatin1(event("installer_launched")),
                          QStringLiteral("https://collect.kelpa.test/v1/installer/collect")}),
            &status);
        return status;
    };
    // 64 zeros have the length of a real SHA-256 signature in hex, so only the value is wrong. The
    // refusal does not use up the single 500, which the next post still gets.
    EXPECT_EQ(post(QByteArray(64, '0')), "401");
    EXPECT_EQ(post(signature), "500");
    EXPECT_EQ(post(signature), "200");
    // Three posts leave one entry, since only the accepted attempt is recorded as an event.
    EXPECT_EQ(collector.actions(), QStringList{QStringLiteral("installer_launched")});

    // With the link down the servers are out of reach; back up, they answer again.
    ASSERT_TRUE(world.setLinkUp(false));
    // The short connect timeout keeps the expected failure to about two seconds.
    EXPECT_FALSE(
        kelpa::e2e::runCommand(curl(client, {QStringLiteral("--connect-timeout"), QStringLiteral("2"),
                                             QStringLiteral("https://releases.kelpa.test/download/latest-mac.yml")})));
    ASSERT_TRUE(world.setLinkUp(true));
    EXPECT_TRUE(
        kelpa::e2e::runCommand(curl(client, {QStringLiteral("https://releases.kelpa.test/download/latest-mac.yml")})));
    // An unsigned GET, where any HTTP answer passes: this checks only that the collector's address
    // can be reached again through the restored route.
    EXPECT_TRUE(
        kelpa::e2e::runCommand(curl(client, {QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                             QStringLiteral("https://collect.kelpa.test/v1/installer/collect")})));
}

}  // namespace
