#pragma once

// Fake services for the flow's own logic. Every fake writes what it was asked into one shared call
// log (the network monitor's fake, FakeNetworkMonitor.h, too), so a test can check the exact order of
// calls across services. Calls either answer at once from a script or, when the script is empty,
// wait until the test answers them; release() ends every waiting call so no coroutine frame
// outlives a test.
#include "testing/QtPrinting.h"

#include "flow/AnalyticsReporting.h"
#include "flow/DownloadManaging.h"
#include "flow/FlowEnvironment.h"
#include "flow/InstallerError.h"
#include "flow/InstallerManaging.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDateTime>
#include <QMetaObject>
#include <QUrl>

#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelpa::test {

using CallLog = std::vector<std::string>;

// A result the test hands over later; the awaiting coroutine resumes inside complete().
template <typename T>
class Pending {
public:
    // Awaited through a pointer: the coroutine machinery copies whatever it awaits.
    struct Awaiter {
        Pending* pending;
        bool await_ready() const noexcept { return pending->m_value.has_value(); }
        void await_suspend(std::coroutine_handle<> waiter) { pending->m_waiter = waiter; }
        T await_resume() { return std::move(*pending->m_value); }
    };
    Awaiter wait() { return Awaiter{this}; }

    bool waiting() const { return static_cast<bool>(m_waiter); }
    void complete(T value) {
        m_value = std::move(value);
        if (std::coroutine_handle<> waiter = std::exchange(m_waiter, {})) waiter.resume();
    }

private:
    std::optional<T> m_value;
    std::coroutine_handle<> m_waiter;
};

// Calls waiting on a Pending, oldest first.
template <typename T>
class Waiters {
public:
    std::shared_ptr<Pending<T>> add() {
        m_all.push_back(std::make_shared<Pending<T>>());
        return m_all.back();
    }
    // The most recent call that still waits, or null.
    std::shared_ptr<Pending<T>> latest() const {
        for (auto it = m_all.rbegin(); it != m_all.rend(); ++it)
            if ((*it)->waiting()) return *it;
        return nullptr;
    }
    // The oldest call that still waits, or null.
    std::shared_ptr<Pending<T>> oldest() const {
        for (const auto& pending : m_all)
            if (pending->waiting()) return pending;
        return nullptr;
    }
    bool anyWaiting() const { return latest() != nullptr; }
    void completeLatest(T value) {
        if (auto pending = latest()) pending->complete(std::move(value));
    }
    void completeOldest(T value) {
        if (auto pending = oldest()) pending->complete(std::move(value));
    }
    // Ends every waiting call with the value; bounded, as an ended call may start another.
    void releaseAll(const T& value) {
        for (int round = 0; round < 100 && anyWaiting(); ++round) completeLatest(value);
        m_all.clear();
    }

private:
    std::vector<std::shared_ptr<Pending<T>>> m_all;
};

inline ReleaseInfo sampleRelease(QString version = QStringLiteral("2.3.0")) {
    return {version, QUrl(QStringLiteral("https://releases.test/kelpa-") + version + QStringLiteral(".zip")),
            QStringLiteral("digest-") + version, 104857600};
}

inline QUrl archiveUrl(int n) {
    return QUrl::fromLocalFile(QStringLiteral("/tmp/kelpa-download-%1.zip").arg(n));
}

// The archive a transfer delivers: file n, an identity of its own, and a digest (by default the one
// sampleRelease() names, so the verification passes).
inline DownloadedArchive deliveredArchive(int n, QString digest = sampleRelease().sha512) {
    return {archiveUrl(n), FileIdentity{1, static_cast<quint64>(1000 + n), 4096, 10 * n, 20 * n}, std::move(digest)};
}
inline DownloadOutcome delivered(int n, QString digest = sampleRelease().sha512) {
    return DownloadOutcome::file(deliveredArchive(n, std::move(digest)));
}

// Queues work on the main thread, behind everything already queued.
template <typename Work>
void queueOnMainThread(Work work) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

class FakeDownloader final : public DownloadManaging {
public:
    explicit FakeDownloader(CallLog& log) : m_log(log) {}

    std::deque<Result<ReleaseInfo>> fetchResults;  // empty: every fetch succeeds with sampleRelease()
    bool holdFetches = false;                      // with no script left, a fetch waits in `fetches`
    std::deque<DownloadOutcome> startResults;      // empty: the start waits for the test
    std::deque<DownloadOutcome> resumeResults;     // empty: the resume waits for the test
    bool holdPause = false;                        // the pause waits until releasePause()
    // false: the pause leaves the waiting call alone, as when the transfer ended before the pause
    // reached it and its completion is already on its way.
    bool pauseDetaches = true;
    std::function<void()> duringPause;  // runs inside the pause, before it returns
    std::function<void()> onStart;      // runs when a start is called
    // When set, every transfer that ends with a file or a failure sends this report last, and it
    // reaches the flow the way the real manager delivers it: the report and the completion are queued
    // on the main thread in that order, the flow's callback queues the report once more, so the
    // completion is handled first.
    std::optional<DownloadProgress> lastReportAfterCompletion;
    int fetchCount = 0;
    int pauseCount = 0;
    int resumeCount = 0;
    std::vector<std::pair<QUrl, std::optional<qint64>>> startCalls;
    Waiters<DownloadOutcome> transfers;  // start and resume calls waiting for their transfer
    Waiters<Result<ReleaseInfo>> fetches;

    QCoro::Task<Result<ReleaseInfo>> fetchReleaseInfo() override {
        ++fetchCount;
        m_log.push_back("fetchReleaseInfo");
        if (fetchResults.empty()) {
            if (!holdFetches) co_return sampleRelease();
            const auto pending = fetches.add();
            co_return co_await pending->wait();
        }
        Result<ReleaseInfo> result = fetchResults.front();
        fetchResults.pop_front();
        co_return result;
    }

    QCoro::Task<DownloadOutcome> startDownload(ReleaseInfo release) override {
        startCalls.emplace_back(release.downloadURL, release.fileSizeBytes);
        m_log.push_back("startDownload");
        if (onStart) onStart();
        co_return co_await next(startResults);
    }

    QCoro::Task<> pauseAndSaveResumeData() override {
        ++pauseCount;
        m_log.push_back("pauseAndSaveResumeData");
        // The call waiting for the transfer is abandoned, as the real manager does.
        if (pauseDetaches) transfers.completeLatest(DownloadOutcome::detached());
        if (duringPause) duringPause();
        if (holdPause) {
            m_pause = std::make_shared<Pending<bool>>();
            const auto pause = m_pause;
            co_await pause->wait();
        }
    }

    QCoro::Task<DownloadOutcome> resumeDownload() override {
        ++resumeCount;
        m_log.push_back("resumeDownload");
        co_return co_await next(resumeResults);
    }

    bool pauseWaiting() const { return m_pause && m_pause->waiting(); }
    void releasePause() {
        if (auto pause = std::exchange(m_pause, nullptr)) pause->complete(true);
    }
    void release() {
        releasePause();
        transfers.releaseAll(DownloadOutcome::detached());
        fetches.releaseAll(failure(urlError(UrlErrorCode::cancelled)));
    }

private:
    QCoro::Task<DownloadOutcome> next(std::deque<DownloadOutcome>& script) {
        DownloadOutcome outcome;
        if (!script.empty()) {
            outcome = script.front();
            script.pop_front();
        } else {
            const auto pending = transfers.add();
            outcome = co_await pending->wait();
        }
        if (outcome.isDetached() || !lastReportAfterCompletion) co_return outcome;

        const auto completion = std::make_shared<Pending<DownloadOutcome>>();
        queueOnMainThread([report = *lastReportAfterCompletion, callback = onProgress] {
            if (callback) callback(report);
        });
        queueOnMainThread([completion, outcome] { completion->complete(outcome); });
        co_return co_await completion->wait();
    }

    CallLog& m_log;
    std::shared_ptr<Pending<bool>> m_pause;
};

class FakeInstaller final : public InstallerManaging {
public:
    explicit FakeInstaller(CallLog& log) : m_log(log) {}

    Result<void> chipResult;
    Result<void> diskResult;
    std::optional<Result<void>> installResult = Result<void>();  // none: the installation waits
    std::vector<qint64> diskRequests;
    std::vector<QUrl> installed;
    std::vector<DownloadedArchive> installedArchives;  // the values handed over, in full
    std::vector<QUrl> removed;
    Waiters<Result<void>> installs;

    QCoro::Task<Result<void>> checkDiskSpace(qint64 requiredBytes) override {
        diskRequests.push_back(requiredBytes);
        m_log.push_back("checkDiskSpace");
        co_return diskResult;
    }
    Result<void> checkChipSupport() override {
        m_log.push_back("checkChipSupport");
        return chipResult;
    }
    QCoro::Task<Result<void>> installApp(DownloadedArchive archive) override {
        installed.push_back(archive.file);
        installedArchives.push_back(archive);
        m_log.push_back("installApp");
        if (installResult) co_return *installResult;
        const auto pending = installs.add();
        co_return co_await pending->wait();
    }
    void launchInstalledApp() override { m_log.push_back("launchInstalledApp"); }
    void removeDownloadedFile(QUrl archive) override {
        removed.push_back(archive);
        m_log.push_back("removeDownloadedFile");
    }
    void cancelInstall() override { m_log.push_back("cancelInstall"); }

    void release() { installs.releaseAll(Result<void>()); }

private:
    CallLog& m_log;
};

struct RecordedEvent {
    QString name;
    EventParams params;

    QString action() const {
        for (const auto& [key, value] : params)
            if (key == QLatin1String("action")) return std::get<QString>(value);
        return {};
    }
    const EventValue* find(const char* key) const {
        for (const auto& [k, value] : params)
            if (k == QLatin1String(key)) return &value;
        return nullptr;
    }
};

class FakeAnalytics final : public AnalyticsReporting {
public:
    bool neverReturn = false;  // trackEvent waits until release()
    std::vector<RecordedEvent> events;
    Waiters<bool> waiting;

    QCoro::Task<> trackEvent(QString name, EventParams params) override {
        events.push_back({std::move(name), std::move(params)});
        if (!neverReturn) co_return;
        const auto pending = waiting.add();
        co_await pending->wait();
    }

    std::vector<std::string> actions() const {
        std::vector<std::string> list;
        for (const RecordedEvent& event : events) list.push_back(event.action().toStdString());
        return list;
    }
    void release() { waiting.releaseAll(true); }
};

// A wall clock that moves only when told to (or when a FakeDelay waits).
struct FakeClock {
    QDateTime now = QDateTime(QDate(2024, 3, 1), QTime(12, 0), Qt::UTC);
    void advance(qint64 milliseconds) { now = now.addMSecs(milliseconds); }
};

// Records each wait, moves the fake clock by its length and returns at once.
class FakeDelay final : public Delay {
public:
    FakeDelay(CallLog& log, FakeClock& clock) : m_log(log), m_clock(clock) {}
    QCoro::Task<> wait(std::chrono::milliseconds duration) override {
        m_log.push_back("wait " + std::to_string(duration.count()) + " ms");
        m_clock.advance(duration.count());
        co_return;
    }

private:
    CallLog& m_log;
    FakeClock& m_clock;
};

}  // namespace kelpa::test
