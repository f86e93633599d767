#pragma once

#include "DownloadLocations.h"
#include "PendingCompletion.h"
#include "ResumeData.h"
#include "ResumeDataStore.h"
#include "SpeedTracker.h"
#include "flow/DownloadProgress.h"

#include <QDateTime>
#include <QFile>
#include <QObject>
#include <QSslConfiguration>
#include <QSslError>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace kelpa {

// One transfer of the archive, as the download manager asks for it.
struct TransferPlan {
    quint64 id = 0;                     // ties the transfer to its pending completion
    QUrl url;                           // a fresh transfer
    std::optional<ResumeData> resume;   // or the continuation of a stopped one
    qint64 expectedBytes = 0;           // manifest size, 0 when unknown
    QDateTime startedAt;
};

// The download manager's worker: lives on its own thread, owns the network access manager there,
// writes the body to a partial file in chunks of bounded size, reports every chunk through the
// progress sink, and completes the pending completion when the transfer ends. Every public
// operation runs on the worker thread.
class ArchiveTransfer final : public QObject {
public:
    using ProgressSink = std::function<void(const DownloadProgress&)>;

    ArchiveTransfer(DownloadLocations locations, std::shared_ptr<PendingCompletion> pending, ProgressSink progress);
    ~ArchiveTransfer() override;

    // Begins a transfer; one still running is abandoned first (its partial file deleted).
    void start(TransferPlan plan);
    // Stops the running transfer and, when it can be continued, saves its resume data and returns
    // true. A transfer that cannot be continued is dropped with its partial file. No transfer: false.
    bool cancelProducingResumeData();
    // Drops the running transfer and the network access manager, before the thread ends.
    void shutdown();

private:
    struct Running;

    void handleHeaders();
    void handleReadyRead();
    void handleFinished();
    // Ends the running transfer with the given outcome, deleting the partial file.
    void fail(ErrorPtr error);
    void drop(bool keepPartialFile);
    bool writeAvailable();

    DownloadLocations m_locations;
    ResumeDataStore m_store;
    std::shared_ptr<PendingCompletion> m_pending;
    ProgressSink m_progress;
    QSslConfiguration m_tls;
    QNetworkAccessManager* m_network = nullptr;  // made on first use, on the worker thread
    std::unique_ptr<Running> m_running;
    std::vector<char> m_buffer;
};

}  // namespace kelpa
