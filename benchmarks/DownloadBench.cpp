// kelpa-download-bench: downloads one URL with DownloadManager, as the installer does, and exits.
// Prints the archive's path, its size, the wall time of the transfer and the seconds from the last
// byte's report to the delivered archive (the digest left to take, and the move). For benchmarks only. It
// measures the archive transfer alone, as curl's side does: the HTTP session for the manifest is
// not built (with an extra CA it reads the whole system store into Qt, a tenth of a second and
// some MiB that belong to the manifest fetch, not to the transfer).
//
//   kelpa-download-bench URL [--ca PEM] [--temp DIR] [--caches DIR]
#include "download/DownloadManager.h"
#include "flow/InstallerError.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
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
    // Arguments read by hand: a command-line parser would add its own pages to the peak memory
    // measured here.
    kelpa::DownloadLocations locations;
    locations.extraAuthoritiesPem.clear();
    QStringList positional;
    std::optional<qint64> size;
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (argument == QLatin1String("--ca") && hasValue) {
            QFile file(arguments[++i]);
            if (!file.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "cannot read %s\n", qPrintable(file.fileName()));
                return 2;
            }
            locations.extraAuthoritiesPem = file.readAll();
        } else if (argument == QLatin1String("--temp") && hasValue) {
            locations.temporaryDirectory = arguments[++i];
        } else if (argument == QLatin1String("--caches") && hasValue) {
            locations.cachesDirectory = arguments[++i];
        } else if (argument == QLatin1String("--size") && hasValue) {
            // The archive's size as a manifest gives it: what lets a transfer add ranges.
            size = arguments[++i].toLongLong();
        } else if (argument.startsWith(QLatin1String("--"))) {
            std::fprintf(stderr,
                         "usage: kelpa-download-bench URL [--ca PEM] [--temp DIR] [--caches DIR] [--size BYTES]\n");
            return 2;
        } else {
            positional.append(argument);
        }
    }
    if (positional.size() != 1) {
        std::fprintf(stderr, "usage: kelpa-download-bench URL [--ca PEM] [--temp DIR] [--caches DIR] [--size BYTES]\n");
        return 2;
    }
    const QUrl url(positional.constFirst(), QUrl::StrictMode);

    auto manager = std::make_shared<kelpa::DownloadManager>(std::make_shared<NoManifestSession>(),
                                                            std::make_shared<AlwaysConnected>(), locations);

    int status = 1;
    QElapsedTimer clock;
    // When the report that every byte is in arrived, in nanoseconds of the clock; -1 before.
    qint64 allBytesAt = -1;
    manager->onProgress = [&](const kelpa::DownloadProgress& report) {
        if (allBytesAt < 0 && report.totalBytes > 0 && report.bytesWritten >= report.totalBytes)
            allBytesAt = clock.nsecsElapsed();
    };
    auto run = [&]() -> QCoro::Task<> {
        clock.start();
        const kelpa::DownloadOutcome outcome =
            co_await manager->startDownload(kelpa::ReleaseInfo{QString(), url, QString(), size});
        const qint64 endedAt = clock.nsecsElapsed();
        const double seconds = static_cast<double>(endedAt) / 1e9;
        const double tail = allBytesAt < 0 ? -1 : static_cast<double>(endedAt - allBytesAt) / 1e9;
        if (outcome.isDetached()) {
            std::fprintf(stderr, "download detached\n");
        } else if (!outcome.result().ok()) {
            const kelpa::ErrorPtr& error = outcome.result().error();
            const auto* installer = kelpa::asInstallerError(error);
            const kelpa::ErrorPtr cause = installer && installer->underlying() ? installer->underlying() : error;
            std::fprintf(stderr, "download failed: %s %lld %s\n", qPrintable(cause->domain()),
                         static_cast<long long>(cause->code()), qPrintable(cause->localizedDescription()));
        } else {
            const QString path = outcome.result()->file.toLocalFile();
            std::printf("%s %lld %.3f %.3f\n", qPrintable(path), static_cast<long long>(QFileInfo(path).size()),
                        seconds, tail);
            status = 0;
        }
        QCoreApplication::exit(status);
    };
    std::optional<QCoro::Task<>> task;
    QTimer::singleShot(0, &app, [&] { task.emplace(run()); });
    app.exec();
    return status;
}
