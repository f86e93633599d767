// kelpa-download-bench: downloads one URL with DownloadManager, as the installer does, and exits.
// Prints the archive's path, its size and the wall time of the transfer. For benchmarks only. It
// measures the archive transfer alone, as curl's side does: the HTTP session for the manifest is
// not built (with an extra CA it reads the whole system store into Qt, a tenth of a second and
// some MiB that belong to the manifest fetch, not to the transfer).
//
//   kelpa-download-bench URL [--ca PEM] [--temp DIR] [--caches DIR]
#include "download/DownloadManager.h"
#include "flow/InstallerError.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>
#include <optional>

namespace {

class AlwaysConnected final : public kelpa::NetworkMonitoring {
public:
    bool isConnected() const override { return true; }
    bool isCurrentlyConnected() const override { return true; }
    void subscribe(QObject*, std::function<void(bool)> handler) override { handler(true); }
};

// The manifest is not fetched here.
class NoManifestSession final : public kelpa::URLSessionDataTasking {
public:
    QCoro::Task<kelpa::Result<kelpa::HttpResult>> data(kelpa::HttpRequest) override {
        co_return kelpa::failure(kelpa::urlError(kelpa::UrlErrorCode::unsupportedURL));
    }
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addPositionalArgument(QStringLiteral("url"), QStringLiteral("HTTPS URL of the file to download"));
    parser.addOption({QStringLiteral("ca"), QStringLiteral("PEM file of an extra trusted CA"), QStringLiteral("file")});
    parser.addOption({QStringLiteral("temp"), QStringLiteral("Temporary directory for the download"), QStringLiteral("dir")});
    parser.addOption({QStringLiteral("caches"), QStringLiteral("Caches directory (resume data)"), QStringLiteral("dir")});
    parser.addHelpOption();
    parser.process(app);
    if (parser.positionalArguments().size() != 1) parser.showHelp(2);

    kelpa::DownloadLocations locations;
    locations.extraCaFile = parser.value(QStringLiteral("ca"));
    if (parser.isSet(QStringLiteral("temp"))) locations.temporaryDirectory = parser.value(QStringLiteral("temp"));
    if (parser.isSet(QStringLiteral("caches"))) locations.cachesDirectory = parser.value(QStringLiteral("caches"));
    const QUrl url(parser.positionalArguments().constFirst(), QUrl::StrictMode);

    auto manager = std::make_shared<kelpa::DownloadManager>(std::make_shared<NoManifestSession>(),
                                                            std::make_shared<AlwaysConnected>(), locations);

    int status = 1;
    QElapsedTimer clock;
    auto run = [&]() -> QCoro::Task<> {
        clock.start();
        const kelpa::DownloadOutcome outcome = co_await manager->startDownload(url, std::nullopt);
        const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        if (outcome.isDetached()) {
            std::fprintf(stderr, "download detached\n");
        } else if (!outcome.result().ok()) {
            const kelpa::ErrorPtr& error = outcome.result().error();
            const auto* installer = kelpa::asInstallerError(error);
            const kelpa::ErrorPtr cause = installer && installer->underlying() ? installer->underlying() : error;
            std::fprintf(stderr, "download failed: %s %lld %s\n", qPrintable(cause->domain()),
                         static_cast<long long>(cause->code()), qPrintable(cause->localizedDescription()));
        } else {
            const QString path = outcome.result().value().toLocalFile();
            std::printf("%s %lld %.3f\n", qPrintable(path), static_cast<long long>(QFileInfo(path).size()), seconds);
            status = 0;
        }
        QCoreApplication::exit(status);
    };
    std::optional<QCoro::Task<>> task;
    QTimer::singleShot(0, &app, [&] { task.emplace(run()); });
    app.exec();
    return status;
}
