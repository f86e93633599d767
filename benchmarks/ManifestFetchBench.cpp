// kelpa-manifest-bench: what the signature check adds to a manifest fetch. Fetches a manifest in the
// layout the publish tool writes from an HTTPS server on loopback through the platform HTTP session,
// alternately without release keys and with them (so a second request for the signature and its
// Ed25519 check), and prints the median wall time of each side, their difference and ratio, and the
// median of the check alone. For benchmarks only.
//
//   kelpa-manifest-bench [rounds]
#include "http/HttpSession.h"
#include "release/ReleaseFetch.h"
#include "release/ReleaseSignature.h"

#include "testing/TestReleaseKey.h"
#include "testserver/HttpTestHelpers.h"
#include "testserver/HttpsTestServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One fetch, its wall time in microseconds; exits when it fails, which a benchmark must not hide.
double timedFetch(const std::shared_ptr<kelpa::HttpSession>& session, const QUrl& feed, const QList<QByteArray>& keys) {
    QElapsedTimer timer;
    timer.start();
    std::optional<kelpa::Result<kelpa::ReleaseInfo>> result;
    auto fetching = [](std::shared_ptr<kelpa::HttpSession> s, QUrl f, QList<QByteArray> k,
                       std::optional<kelpa::Result<kelpa::ReleaseInfo>>* into) -> QCoro::Task<> {
        into->emplace(co_await kelpa::fetchReleaseInfo(std::move(s), std::move(f), std::move(k)));
    }(session, feed, keys, &result);
    while (!result) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double micros = static_cast<double>(timer.nsecsElapsed()) / 1000.0;
    if (!*result) {
        std::fprintf(stderr, "kelpa-manifest-bench: %s\n", qPrintable(result->error()->localizedDescription()));
        std::exit(1);
    }
    return micros;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;

    const QByteArray manifest =
        "version: 4.2.0\nfiles:\n  - url: kelpa-4.2.0-mac.zip\n    sha512: " + QByteArray(88, 'A') +
        "\n    size: 104857600\npath: kelpa-4.2.0-mac.zip\nsha512: " + QByteArray(88, 'A') +
        "\nreleaseDate: '2026-12-18T21:00:00.000Z'\n";
    const kelpa::test::TestReleaseKey key;
    kelpa::test::HttpsTestServer server;
    kelpa::test::ScriptedResponse manifestResponse;
    manifestResponse.body = manifest;
    server.route("/download/latest-mac.yml", manifestResponse);
    kelpa::test::ScriptedResponse signatureResponse;
    signatureResponse.body = key.signatureFile(manifest);
    server.route("/download/latest-mac.yml.sig", signatureResponse);
    const QUrl feed = server.url(QStringLiteral("/download/latest-mac.yml"));
    const auto session = std::make_shared<kelpa::HttpSession>(kelpa::test::testTrust());
    const QList<QByteArray> keys{key.publicKey()};

    // Warm-up: the connection is made and kept, as for the second and third attempt of a run.
    timedFetch(session, feed, {});
    timedFetch(session, feed, keys);

    std::vector<double> unsignedTimes, signedTimes, checkTimes;
    for (int round = 0; round < rounds; ++round) {
        // Alternating, and each side first in every other round.
        if (round % 2) {
            signedTimes.push_back(timedFetch(session, feed, keys));
            unsignedTimes.push_back(timedFetch(session, feed, {}));
        } else {
            unsignedTimes.push_back(timedFetch(session, feed, {}));
            signedTimes.push_back(timedFetch(session, feed, keys));
        }
        QElapsedTimer timer;
        timer.start();
        const bool verified = kelpa::verifyReleaseSignature(manifest, signatureResponse.body, keys).ok();
        checkTimes.push_back(static_cast<double>(timer.nsecsElapsed()) / 1000.0);
        if (!verified) return 1;
    }
    const double without = median(unsignedTimes);
    const double with = median(signedTimes);
    std::printf("rounds: %d (manifest %lld bytes, HTTPS on loopback, kept-alive connection)\n", rounds,
                static_cast<long long>(manifest.size()));
    std::printf("manifest fetch without keys:  median %8.1f us\n", without);
    std::printf("manifest fetch with the check: median %8.1f us\n", with);
    std::printf("difference: %+.1f us (%.3f ms), ratio %.2f\n", with - without, (with - without) / 1000.0,
                with / without);
    std::printf("signature check alone (Base64 + Ed25519 verify): median %.1f us\n", median(checkTimes));
    return 0;
}
