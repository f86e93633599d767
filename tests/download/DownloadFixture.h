#pragma once

// A download manager wired to the HTTPS test server, with its own temporary and caches folders.
#include "download/DownloadManager.h"
#include "flow/InstallerError.h"
#include "http/HttpSession.h"
#include "support/ResumeDataLocation.h"
#include "testing/CoroTest.h"
#include "testserver/HttpTestHelpers.h"
#include "testserver/HttpsTestServer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace kelpa::test {

// A connectivity source that stays connected: it publishes only the value at subscription.
class FixedNetworkMonitor final : public NetworkMonitoring {
public:
    bool isConnected() const override { return true; }
    bool isCurrentlyConnected() const override { return true; }
    void subscribe(QObject*, std::function<void(bool)> handler) override { handler(true); }
};

// Bytes that no two offsets share by accident, so a misplaced range shows.
inline QByteArray archiveBytes(qint64 size, quint64 seed = 1) {
    QByteArray bytes(size, Qt::Uninitialized);
    std::mt19937_64 generator(seed);
    qint64 i = 0;
    for (; i + 8 <= size; i += 8) {
        const quint64 word = generator();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    for (; i < size; ++i) bytes[i] = static_cast<char>(generator());
    return bytes;
}

inline QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline ScriptedResponse archiveResponse(QByteArray body, bool resumable = true) {
    ScriptedResponse response;
    response.headers = {{"Content-Type", "application/zip"}};
    response.body = std::move(body);
    response.acceptRanges = resumable;
    if (resumable) response.etag = "\"archive-v1\"";
    return response;
}

// A release whose archive is at url, of the given size when the manifest names one.
inline ReleaseInfo releaseAt(QUrl url, std::optional<qint64> fileSizeBytes = std::nullopt) {
    return {QStringLiteral("1.0.0"), std::move(url), QString(), fileSizeBytes};
}

// The underlying error of an outcome that failed with downloadFailed, or null.
inline ErrorPtr downloadFailure(const std::optional<DownloadOutcome>& outcome) {
    if (!outcome || outcome->isDetached() || outcome->result().ok()) return nullptr;
    const InstallerError* error = asInstallerError(outcome->result().error());
    if (!error || error->kind() != InstallerError::Kind::downloadFailed) return nullptr;
    return error->underlying();
}

class DownloadFixture : public ::testing::Test {
protected:
    DownloadLocations locations() const {
        DownloadLocations l;
        l.temporaryDirectory = m_temporary.path();
        l.cachesDirectory = m_caches.path();
        l.feedURL = server.url(QStringLiteral("/download/latest-mac.yml"));
        l.extraAuthoritiesPem = testCertificateAuthority().caCertificatePem;
        return l;
    }

    std::shared_ptr<DownloadManager> makeManager(std::shared_ptr<NetworkMonitoring> monitor = nullptr,
                                                 std::optional<DownloadLocations> where = std::nullopt) {
        auto session = std::make_shared<HttpSession>(testTrust());
        if (!monitor) monitor = std::make_shared<FixedNetworkMonitor>();
        auto manager = std::make_shared<DownloadManager>(session, monitor, where.value_or(locations()));
        manager->onProgress = [this](DownloadProgress p) { progress.push_back(p); };
        return manager;
    }

    QString temporaryPath() const { return m_temporary.path(); }
    QString resumeDataPath() const { return resumeDataFilePath(m_caches.path()); }
    QStringList temporaryEntries() const {
        return QDir(m_temporary.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    }
    QStringList partialFiles() const { return QDir(m_temporary.path()).entryList({QStringLiteral("kelpa-partial-*")}); }

    // Starts a download and leaves it running; the outcome lands in the returned slot.
    std::shared_ptr<std::optional<DownloadOutcome>> startInBackground(DownloadManager& manager, QUrl url,
                                                                      std::optional<qint64> expected = std::nullopt) {
        auto slot = std::make_shared<std::optional<DownloadOutcome>>();
        auto runner = [](DownloadManager& m, QUrl u, std::optional<qint64> e,
                         std::shared_ptr<std::optional<DownloadOutcome>> s) -> QCoro::Task<> {
            *s = co_await m.startDownload(releaseAt(std::move(u), e));
        };
        m_running.push_back(runner(manager, std::move(url), expected, slot));
        m_slots.push_back(slot);
        return slot;
    }

    // Background starts end before the test does (a destroyed manager ends them detached), so no
    // coroutine outlives its test.
    void TearDown() override {
        spinUntil(
            [this] {
                for (const auto& slot : m_slots)
                    if (!slot->has_value()) return false;
                return true;
            },
            std::chrono::seconds(10));
    }

    HttpsTestServer server;
    std::vector<DownloadProgress> progress;

private:
    QTemporaryDir m_temporary;
    QTemporaryDir m_caches;
    std::vector<QCoro::Task<>> m_running;
    std::vector<std::shared_ptr<std::optional<DownloadOutcome>>> m_slots;
};

}  // namespace kelpa::test
