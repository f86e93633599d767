/*
 * Stands in for the session, monitor, downloader, installer, analytics and flow environment, so a
 * test can build the graph without network, disk or process effects. The factories write
 * construction steps to one log, while the services and the environment's callbacks write later
 * requests to another, which keeps building and running apart. Both logs belong to the recording
 * object, and everything it hands out refers back to it, so it must outlive the graph.
 */
#pragma once

// Services for the composition and the application that only record what they are asked, and
// factories that record the order in which the graph is built.
#include "app/Composition.h"

#include <QUrl>

#include <memory>
#include <string>
#include <vector>

namespace kelpa::test {

using Log = std::vector<std::string>;

// Every service records each call it receives; construction must leave all of them silent.
struct CountingSession final : URLSessionDataTasking {
    explicit CountingSession(Log& calls) : log(calls) {}
    // QCoro tasks start running when called, so the entry is logged at the call, even if the
    // caller never awaits the result.
    QCoro::Task<Result<HttpResult>> data(HttpRequest request) override {
        log.push_back("request " + request.url.toString().toStdString());
        co_return Result<HttpResult>(HttpResult{});
    }
    Log& log;
};

struct SilentMonitor final : NetworkMonitoring {
    explicit SilentMonitor(Log& calls) : log(calls) {}
    // Answers without a log entry, unlike isCurrentlyConnected, so reading it leaves calls empty.
    bool isConnected() const override { return true; }
    bool isCurrentlyConnected() const override {
        log.push_back("network check");
        return true;
    }
    // The callback is dropped: a subscriber never hears of a change from this monitor.
    void subscribe(QObject*, std::function<void(bool)>) override { log.push_back("network subscription"); }
    Log& log;
};

struct SilentDownloader final : DownloadManaging {
    explicit SilentDownloader(Log& calls) : log(calls) {}
    QCoro::Task<Result<ReleaseInfo>> fetchReleaseInfo() override {
        log.push_back("fetch");
        co_return Result<ReleaseInfo>(ReleaseInfo{});
    }
    QCoro::Task<DownloadOutcome> startDownload(ReleaseInfo) override {
        log.push_back("download");
        co_return DownloadOutcome::detached();
    }
    QCoro::Task<> pauseAndSaveResumeData() override {
        log.push_back("pause");
        co_return;
    }
    QCoro::Task<DownloadOutcome> resumeDownload() override {
        log.push_back("resume");
        co_return DownloadOutcome::detached();
    }
    Log& log;
};

struct SilentInstaller final : InstallerManaging {
    explicit SilentInstaller(Log& calls) : log(calls) {}
    // Succeeds for whatever size is asked, and the size is not logged.
    QCoro::Task<Result<void>> checkDiskSpace(qint64) override {
        log.push_back("disk check");
        co_return Result<void>();
    }
    Result<void> checkChipSupport() override {
        log.push_back("chip check");
        return {};
    }
    QCoro::Task<Result<void>> installApp(DownloadedArchive) override {
        log.push_back("install");
        co_return Result<void>();
    }
    void launchInstalledApp() override { log.push_back("launch"); }
    void removeDownloadedFile(QUrl) override { log.push_back("remove"); }
    void cancelInstall() override { log.push_back("cancel install"); }
    Log& log;
};

struct SilentAnalytics final : AnalyticsReporting {
    explicit SilentAnalytics(Log& calls) : log(calls) {}
    // Logs the name alone; the parameters are discarded.
    QCoro::Task<> trackEvent(QString name, EventParams) override {
        log.push_back("event " + name.toStdString());
        co_return;
    }
    Log& log;
};

// Factories that note the order in which the graph is built and what each step was given.
struct RecordingFactories {
    // Declared before the services, whose initialisers bind references to calls. A copy of this
    // struct would share services that still write to the original's log, so use it in place.
    Log built;
    Log calls;  // what the services were asked to do
    std::shared_ptr<CountingSession> session = std::make_shared<CountingSession>(calls);
    std::shared_ptr<SilentMonitor> monitor = std::make_shared<SilentMonitor>(calls);
    std::shared_ptr<URLSessionDataTasking> downloaderSession, analyticsSession;
    std::shared_ptr<NetworkMonitoring> downloaderMonitor;
    QString analyticsClientID;

    // The lambdas capture this, so the returned factories are valid only while this object lives
    // and stays where it is.
    ServiceFactories factories() {
        ServiceFactories f;
        // Hands out the same object on each call but logs each one, so a second request would show
        // as another "session" in built.
        f.sharedSession = [this] {
            built.push_back("session");
            return session;
        };
        f.sharedNetworkMonitor = [this] {
            built.push_back("monitor");
            return monitor;
        };
        // Keeps the pointers it was given, so a test can compare them with session and monitor and
        // see that the graph shares them.
        f.makeDownloadManager = [this](ServiceFactories::Session s, ServiceFactories::Monitor m) {
            built.push_back("download manager");
            downloaderSession = s;
            downloaderMonitor = m;
            return std::make_shared<SilentDownloader>(calls);
        };
        f.makeInstallerService = [this] {
            built.push_back("installer service");
            return std::make_shared<SilentInstaller>(calls);
        };
        // A fixed value that should turn up again in analyticsClientID when the graph passes the
        // identifier on.
        f.deviceIdentifier = [this] {
            built.push_back("client identifier");
            return QStringLiteral("c0ffee");
        };
        f.makeAnalyticsService = [this](QString clientID, ServiceFactories::Session s) {
            built.push_back("analytics service");
            analyticsClientID = clientID;
            analyticsSession = s;
            return std::make_shared<SilentAnalytics>(calls);
        };
        f.flowEnvironment = [this] {
            built.push_back("flow environment");
            FlowEnvironment environment;
            // These callbacks log to calls, not built, because they run with the flow and not
            // while the graph is assembled.
            environment.detectCampaignID = [this] {
                calls.push_back("campaign");
                return std::optional<QString>();
            };
            environment.isOperatingSystemAtLeast = [this](SystemVersion) {
                calls.push_back("system check");
                return true;
            };
            // Only logs, so the test process keeps running when the flow asks to end.
            environment.terminate = [this] { calls.push_back("terminate"); };
            return environment;
        };
        return f;
    }
};

}  // namespace kelpa::test
