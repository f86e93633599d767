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
#include <vector>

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
//
// Parallel ranges: when the first answer is a whole body of the manifest's size that can be
// continued (byte ranges, a strong validator) and the rest would take long, the transfer adds
// connections, 1 -> 2 -> 4, and 8 only when the step to 4 raised the total speed enough
// (DownloadLocations::ranges); a step that seems not to is measured once more, over twice the time. Each new connection
// takes the second half of what an earlier one has left and asks for exactly that range with If-Range; the earlier one
// stops where it begins. So the bytes held grow from the start of the file and the digest follows right behind. A
// connection whose range is done is followed by one that takes the second half of the largest range still coming, so
// the slowest connection does not decide the end alone; the number of connections stays what the steps made it. Any
// answer but the matching 206 of the same version, and any range that ends early, drops back to one connection
// continuing from the bytes held from the start, by the resume rules. A pause keeps every range held.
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
    struct Piece;
    friend struct Piece;

    // The events of the connections that carry later ranges.
    bool pieceResponse(Piece& piece, const StreamResponse& response);
    bool pieceData(Piece& piece, QByteArrayView chunk);
    void pieceComplete(Piece& piece, ErrorPtr error);
    void pieceStall(Piece& piece);
    bool isCurrent(const Piece& piece) const;
    void requestPiece(Piece& piece);
    void postRequestPiece(Piece& piece);
    // After bytes landed: the digest, the speed, the progress report, and whether to add ranges.
    void afterBytes(qint64 count);
    void considerMoreRanges();
    // Splits what the main connection or piece `index` has left in two; false when either half would
    // be under `minimumHalf`.
    bool split(std::size_t index, qint64 minimumHalf);
    // The bytes part `index` (0 the main connection's, i the one of piece i - 1) has still to bring.
    qint64 restOf(std::size_t index) const;
    // A connection finished its range while others go on: a new one takes half of the largest rest.
    void takeOver();
    // The ranges held turned out wrong or one ended early: one connection from the bytes held from the
    // start. `mainCarriesOn`: the main connection still brings the body in order and takes it all.
    void dropBack(bool mainCarriesOn);
    // Moves the pieces aside (kept until the next start), their transfers ended if `stopTransfers`.
    void retirePieces(bool stopTransfers);
    // The pieces in place for the later ranges of a continued transfer, once its answer matched.
    void placeHeldRanges();
    // Every byte is in: the file is handed over.
    void deliver(bool stopTransfers);
    bool networkDown() const;
    bool allHeld() const;
    qint64 heldFromStart() const;
    qint64 heldBytes() const;
    std::chrono::milliseconds inactivityLeft() const;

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
    // Pieces of ended transfers, kept until the next start: one may be inside its own call.
    std::vector<std::unique_ptr<Piece>> m_retired;
};

}  // namespace kelpa
