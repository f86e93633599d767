#pragma once

#include "DownloadLocations.h"
#include "PendingCompletion.h"
#include "ResumeData.h"
#include "ResumeDataStore.h"
#include "SpeedTracker.h"
#include "flow/DownloadProgress.h"
#include "platform/DownloadSession.h"
#include "platform/PartialFile.h"

#include <QDateTime>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kelpa {

// One transfer of the archive, as the download manager asks for it.
struct TransferPlan {
    quint64 id = 0;                    // ties the transfer to its pending completion
    QUrl url;                          // a fresh transfer
    std::optional<ResumeData> resume;  // or the continuation of a stopped one
    std::optional<QUrl> freshURL;      // a start: what to download instead when resume cannot go on
    qint64 expectedBytes = 0;          // manifest size, 0 when unknown
    QDateTime startedAt;
};

// The download manager's worker: the delegate of the download session, used only on the session's
// thread. It writes the body to a partial file chunk by chunk, has every byte written hashed as it
// lands (FollowingDigest; a continued transfer's bytes held come first), reports every chunk through
// the progress sink, and completes the pending completion when the transfer ends. A delivered archive
// carries the file's identity and that digest, so its verification needs no second read. A body
// that grows past the expected size fails the transfer before the excess is written.
//
// A stall watchdog: while `networkUp` says so, a connection that brings nothing for the stall time
// is dropped and a new one asks for the rest with a range from the bytes held (If-Range and the
// resume rules as after a pause). Only one connection at a time, and no new one sooner than a stall
// of its own. Without a validator the transfer waits instead, as a range could not be trusted; it
// fails when nothing arrived for the inactivity time, counted across the connections.
class ArchiveTransfer final : public DownloadSessionDelegate {
public:
    using ProgressSink = std::function<void(const DownloadProgress&)>;

    ArchiveTransfer(DownloadLocations locations, std::shared_ptr<PendingCompletion> pending, ProgressSink progress,
                    DownloadSession& session, std::shared_ptr<const std::atomic<bool>> networkUp = nullptr);
    // Deletes the partial file of a transfer still running; the session must be gone or idle.
    ~ArchiveTransfer() override;

    // Begins a transfer; one still running is abandoned first (its partial file deleted).
    void start(TransferPlan plan);
    // Stops the running transfer and, when it can be continued, saves its resume data and returns
    // true. A transfer that cannot be continued is dropped with its partial file. No transfer: false.
    bool cancelProducingResumeData();
    // Drops the running transfer, before the session goes away.
    void shutdown();

    bool didReceiveResponse(const StreamResponse& response) override;
    bool didReceiveData(QByteArrayView chunk) override;
    void didComplete(ErrorPtr error) override;
    void didStall() override;

private:
    struct Running;

    // Sends the running transfer's request: a range after the bytes held when it continues.
    void request();
    // Drops the bytes held and asks for the whole body again, into the same partial file.
    void startAgainFromZero();
    // Ends the running transfer with the given outcome, deleting the partial file.
    void fail(ErrorPtr error);
    void drop(bool keepPartialFile, bool stopTransfer = true);

    DownloadLocations m_locations;
    ResumeDataStore m_store;
    std::shared_ptr<PendingCompletion> m_pending;
    ProgressSink m_progress;
    DownloadSession& m_session;
    std::shared_ptr<const std::atomic<bool>> m_networkUp;  // null: taken as up
    std::unique_ptr<Running> m_running;
};

}  // namespace kelpa
