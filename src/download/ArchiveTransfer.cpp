#include "ArchiveTransfer.h"

#include "FollowingDigest.h"
#include "ResumeAnswer.h"
#include "flow/InstallerError.h"
#include "platform/PrivateFolder.h"
#include "support/Uuid.h"

#include <QFile>

#include <algorithm>
#include <limits>
#include <memory>

namespace kelpa {
namespace {

ErrorPtr downloadFailed(ErrorPtr underlying) {
    return InstallerError::downloadFailed(std::move(underlying)).toError();
}

ErrorPtr resumeRejected() {
    return urlErrorWithKey(UrlErrorCode::unknown, "stub_download_resume_failed");
}

bool acceptsByteRanges(const QByteArray& acceptRanges) {
    for (const QByteArray& unit : acceptRanges.split(',')) {
        if (unit.trimmed().compare("bytes", Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

// The validator that lets a later Range request continue this body: a strong entity tag, else the
// modification date. Empty when there is none: a weak W/ tag is no proof of the same bytes, and a
// date may not stand in If-Range once an entity tag is known.
QByteArray strongValidator(const StreamResponse& response) {
    const QByteArray etag = response.header("ETag");
    if (!etag.isEmpty()) return etag.startsWith("W/") ? QByteArray() : etag;
    return response.header("Last-Modified");
}

// Whether a body of `bytes` is longer than the size the manifest gave (0: no size given).
bool exceedsExpected(qint64 expected, qint64 bytes) {
    return expected > 0 && bytes > expected;
}

}  // namespace

// A connection that carries the range [first, end) of the body, after the main connection's part.
struct ArchiveTransfer::Piece final : DownloadSessionDelegate {
    Piece(ArchiveTransfer& transfer, qint64 from, qint64 to) : owner(transfer), first(from), end(to) {}

    bool didReceiveResponse(const StreamResponse& response) override { return owner.pieceResponse(*this, response); }
    bool didReceiveData(QByteArrayView chunk) override { return owner.pieceData(*this, chunk); }
    void didComplete(ErrorPtr error) override { owner.pieceComplete(*this, std::move(error)); }
    void didStall() override { owner.pieceStall(*this); }

    qint64 next() const { return first + filled; }
    bool full() const { return next() >= end; }

    ArchiveTransfer& owner;
    qint64 first;
    qint64 end;           // may move closer when a new piece takes the second half
    qint64 filled = 0;    // bytes from first on disk
    qint64 askedEnd = 0;  // the end of the range asked for by the running request
};

namespace {

// The steps by which connections are added, up to this many.
constexpr int maximumConnections = 8;

// Connections are added without a gain up to this many; a step beyond only after the one before
// raised the speed enough. A lone connection's speed over its first seconds is no measure to judge
// the next by: on a lossy path it runs far above what it keeps up (its start knows no loss yet), on
// a clear one far below (it is still speeding up).
constexpr int connectionsWithoutGain = 4;

struct Growth {
    std::chrono::steady_clock::time_point stepStart;
    qint64 stepStartBytes = 0;
    double previousSpeed = 0;
    int connections = 1;
    // A step that seems to bring too little is measured once more over twice the time before the
    // steps end: the new connections' start (their handshakes, their first round trips) falls in the
    // first measuring time, and over one second the speed of a lossy link varies by more than the
    // gain asked for.
    bool secondLook = false;
};

}  // namespace

struct ArchiveTransfer::Running {
    TransferPlan plan;
    QUrl url;
    QString folder;  // the work folder as chosen when the transfer began: its partial file is there
    std::optional<PartialFile> file;
    QString partialFileName;
    qint64 offset = 0;        // bytes in the partial file before this response's body
    qint64 received = 0;      // body bytes of this response on disk
    qint64 serverTotal = -1;  // complete length as the server gave it; -1 unknown
    bool headersHandled = false;
    bool completeAlready = false;  // a 416 confirmed every byte is held: the body is not written
    QByteArray validator;          // set when this response can be continued later
    SpeedTracker speed;
    // When the last byte of any of this transfer's connections arrived (or the transfer began).
    std::chrono::steady_clock::time_point lastByteAt = std::chrono::steady_clock::now();
    // Of every byte in the partial file, in order; reads the file, so it goes before the file closes.
    std::unique_ptr<FollowingDigest> digest;

    // Parallel ranges. The main connection stops at `limit`, where the first piece begins; the
    // pieces cover the rest of the body, in order.
    qint64 limit = std::numeric_limits<qint64>::max();
    bool mainDone = false;  // the main connection reached its limit and ended
    std::vector<std::unique_ptr<Piece>> pieces;
    std::optional<Growth> growth;   // while connections may still be added
    bool growthConsidered = false;  // once per transfer, at its first answer that allows it
    // Ranges held from before a pause, beyond the first bytes; placed once the answer matches.
    QList<ResumeData::Range> heldLater;
};

ArchiveTransfer::ArchiveTransfer(DownloadLocations locations, std::shared_ptr<PendingCompletion> pending,
                                 ProgressSink progress, DownloadSession& session,
                                 std::shared_ptr<const std::atomic<bool>> networkUp)
    : m_locations(std::move(locations)),
      m_store(m_locations.cachesDirectory, m_locations.temporaryDirectory),
      m_pending(std::move(pending)),
      m_progress(std::move(progress)),
      m_session(session),
      m_networkUp(std::move(networkUp)) {}

ArchiveTransfer::~ArchiveTransfer() {
    drop(false, false);
}

void ArchiveTransfer::start(TransferPlan plan) {
    drop(false);
    m_retired.clear();

    m_running = std::make_unique<Running>();
    Running& r = *m_running;
    r.plan = std::move(plan);
    // The private folder is chosen and checked now: one that fails is never written into.
    auto folder = m_locations.temporaryDirectory.use();
    if (!folder) {
        fail(folder.error());
        return;
    }
    r.folder = *folder;

    if (r.plan.resume) {
        const ResumeData& resume = *r.plan.resume;
        r.url = resume.url;
        r.partialFileName = resume.partialFileName;
        r.offset = resume.bytesReceived;
        r.heldLater = resume.laterRanges;
        const qint64 heldEnd = r.heldLater.isEmpty() ? r.offset : r.heldLater.back().end;
        Result<PartialFile> opened = PartialFile::openExisting(r.folder + QLatin1Char('/') + r.partialFileName);
        // The partial file must still hold at least the bytes the data speaks of; extra bytes (written
        // after the data was taken) are cut off. One that is not ours to open stays as it is.
        if (!opened) r.partialFileName.clear();
        if (opened && opened->size() >= heldEnd && opened->truncate(heldEnd)) r.file.emplace(std::move(opened).value());
        if (!r.file) {
            if (!r.plan.freshURL) {
                fail(resumeRejected());
                return;
            }
            // A fresh start with data that cannot be continued: download the URL from zero.
            plan = std::move(r.plan);
            drop(false);
            plan.resume.reset();
            plan.url = *plan.freshURL;
            start(std::move(plan));
            return;
        }
    } else {
        r.url = r.plan.url;
        r.partialFileName = ResumeData::newPartialFileName();
        Result<PartialFile> created = PartialFile::create(r.folder + QLatin1Char('/') + r.partialFileName);
        if (!created) {
            r.partialFileName.clear();  // not ours: nothing to delete
            fail(created.error());
            return;
        }
        r.file.emplace(std::move(created).value());
    }
    // The bytes held from before a pause are hashed first, alongside the new ones arriving.
    r.digest = std::make_unique<FollowingDigest>(*r.file, r.offset);

    request();
}

void ArchiveTransfer::request() {
    Running& r = *m_running;
    StreamRequest request;
    request.url = r.url;
    // The body's bytes as stored, so that byte ranges mean the same thing in every request.
    request.headers.emplaceBack("Accept-Encoding", "identity");
    if (r.plan.resume) {
        request.headers.emplaceBack("Range", "bytes=" + QByteArray::number(r.offset) + '-');
        request.headers.emplaceBack("If-Range", r.plan.resume->validator);
    }
    request.inactivityTimeout = inactivityLeft();
    request.stallTimeout = m_locations.stallTimeout;
    m_session.begin(std::move(request), *this);
}

std::chrono::milliseconds ArchiveTransfer::inactivityLeft() const {
    // The inactivity time counts from the last byte of any connection, so replacing stalled ones
    // never keeps a dead transfer alive.
    const auto quiet =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_running->lastByteAt);
    return std::max(m_locations.inactivityTimeout - quiet, std::chrono::milliseconds(1));
}

void ArchiveTransfer::startAgainFromZero() {
    Running& r = *m_running;
    r.digest.reset();
    if (!r.file->truncate(0)) {
        fail(urlError(UrlErrorCode::cannotWriteToFile));
        return;
    }
    r.digest = std::make_unique<FollowingDigest>(*r.file, 0);
    // From here on a fresh transfer of the same URL into the same partial file.
    r.plan.resume.reset();
    r.heldLater.clear();
    r.offset = 0;
    r.received = 0;
    r.headersHandled = false;
    r.validator.clear();
    m_session.post([this, id = r.plan.id] {
        if (m_running && m_running->plan.id == id && !m_running->headersHandled) request();
    });
}

bool ArchiveTransfer::didReceiveResponse(const StreamResponse& response) {
    if (!m_running) return false;
    Running& r = *m_running;
    r.headersHandled = true;
    r.lastByteAt = std::chrono::steady_clock::now();
    const int status = response.statusCode;
    const qint64 length = response.contentLength;
    if (r.plan.resume) {
        const ResumeAnswer answer = readResumeAnswer(response, r.offset, r.plan.resume->validator);
        if (answer.action != ResumeAnswer::Action::append) {
            // Whatever comes now is not the version of the later ranges held: they go.
            retirePieces(true);
            r.heldLater.clear();
            r.growth.reset();
            r.limit = std::numeric_limits<qint64>::max();
        }
        switch (answer.action) {
        case ResumeAnswer::Action::append: break;
        case ResumeAnswer::Action::startAgainFromZero:
            // The right range of another version: the bytes held do not fit.
            startAgainFromZero();
            return false;
        case ResumeAnswer::Action::alreadyComplete:
            // Every byte was held already (a pause right at the end of the body): the file is complete.
            r.completeAlready = true;
            r.serverTotal = answer.completeLength;
            r.validator = r.plan.resume->validator;  // a pause now keeps the complete file
            return true;
        case ResumeAnswer::Action::replaceFromZero:
            // The file changed or the server ignored the range: the whole body comes again, so start
            // over rather than append it to the bytes held.
            r.digest.reset();
            if (!r.file->truncate(0)) {
                fail(urlError(UrlErrorCode::cannotWriteToFile));
                return false;
            }
            r.digest = std::make_unique<FollowingDigest>(*r.file, 0);
            r.offset = 0;
            break;
        case ResumeAnswer::Action::wrongRange:
            fail(urlErrorWithKey(UrlErrorCode::badServerResponse, "stub_download_resume_mismatch"));
            return false;
        case ResumeAnswer::Action::unexpectedStatus: fail(urlError(UrlErrorCode::badServerResponse)); return false;
        }
        r.serverTotal = answer.completeLength;
    } else {
        // Only a success carries the archive: an error page is never written as one, hashed or kept.
        if (status < 200 || status > 299) {
            fail(urlError(UrlErrorCode::badServerResponse));
            return false;
        }
        r.serverTotal = length;
    }
    if (exceedsExpected(r.plan.expectedBytes, r.serverTotal)) {
        fail(urlError(UrlErrorCode::badServerResponse));
        return false;
    }

    const bool ranges = status == 206 || acceptsByteRanges(response.header("Accept-Ranges"));
    const QByteArray validator = strongValidator(response);
    if ((status == 200 || status == 206) && ranges && !validator.isEmpty()) r.validator = validator;

    if (!r.heldLater.isEmpty()) {
        placeHeldRanges();
        return m_running != nullptr;
    } else if (!r.growthConsidered && !r.completeAlready) {
        // Several connections only for a body known to be the manifest's, of a version later ranges
        // can be checked against, whose length this very answer confirms.
        r.growthConsidered = true;
        const bool whole =
            r.plan.expectedBytes > 0 && r.serverTotal == r.plan.expectedBytes && length == r.serverTotal - r.offset;
        if (whole && !r.validator.isEmpty()) {
            r.growth = Growth{std::chrono::steady_clock::now(), heldBytes(), 0, 1};
            r.limit = r.serverTotal;
        }
    }
    return true;
}

void ArchiveTransfer::placeHeldRanges() {
    Running& r = *m_running;
    const QList<ResumeData::Range> held = std::exchange(r.heldLater, {});
    r.growthConsidered = true;  // the connections come from the ranges held
    if (r.serverTotal != r.plan.resume->totalBytes || r.validator.isEmpty()) {
        // Not the body the ranges were taken from after all: the bytes from the start go on alone.
        if (!r.file->truncate(r.offset)) fail(urlError(UrlErrorCode::cannotWriteToFile));
        return;
    }
    r.limit = held.front().first;
    for (qsizetype i = 0; i < held.size(); ++i) {
        auto piece = std::make_unique<Piece>(*this, held[i].first, held[i].end);
        piece->filled = held[i].end - held[i].first;
        r.pieces.push_back(std::move(piece));
        const qint64 gapEnd = i + 1 < held.size() ? held[i + 1].first : r.serverTotal;
        if (gapEnd > held[i].end) {
            r.pieces.push_back(std::make_unique<Piece>(*this, held[i].end, gapEnd));
            postRequestPiece(*r.pieces.back());
        }
    }
}

bool ArchiveTransfer::didReceiveData(QByteArrayView chunk) {
    if (!m_running) return false;
    Running& r = *m_running;
    if (r.completeAlready) return true;  // the 416's own page
    const qint64 position = r.offset + r.received;
    // Where a piece takes over, this connection's part ends.
    const bool reachesLimit = !r.pieces.empty() && chunk.size() >= r.limit - position;
    if (reachesLimit) chunk = chunk.first(std::max<qint64>(r.limit - position, 0));
    // No digest can match a longer body: it ends here, before the excess reaches the disk.
    if (exceedsExpected(r.plan.expectedBytes, position + chunk.size())) {
        fail(urlError(UrlErrorCode::badServerResponse));
        return false;
    }
    if (!r.file->writeAt(position, chunk)) {
        fail(urlError(UrlErrorCode::cannotWriteToFile));
        return false;
    }
    r.received += chunk.size();
    if (reachesLimit) r.mainDone = true;
    afterBytes(chunk.size());
    if (!m_running || !r.mainDone) return m_running != nullptr;
    if (allHeld()) {
        deliver(true);
    } else {
        takeOver();
    }
    return false;
}

void ArchiveTransfer::afterBytes(qint64 count) {
    Running& r = *m_running;
    r.lastByteAt = std::chrono::steady_clock::now();
    r.digest->advance(heldFromStart());
    r.speed.record(count);
    DownloadProgress progress;
    progress.bytesWritten = heldBytes();
    progress.totalBytes = r.serverTotal > 0 ? r.serverTotal : r.plan.expectedBytes;
    progress.bytesPerSecond = r.speed.currentBytesPerSecond();
    progress.startedAt = r.plan.startedAt;
    m_progress(progress);
    considerMoreRanges();
}

qint64 ArchiveTransfer::heldFromStart() const {
    const Running& r = *m_running;
    if (!r.mainDone) return r.offset + r.received;
    qint64 held = r.limit;
    for (const auto& piece : r.pieces) {
        if (!piece->full()) return piece->next();
        held = piece->end;
    }
    return held;
}

qint64 ArchiveTransfer::heldBytes() const {
    const Running& r = *m_running;
    qint64 held = r.offset + r.received;
    for (const auto& piece : r.pieces) held += piece->filled;
    return held;
}

bool ArchiveTransfer::allHeld() const {
    const Running& r = *m_running;
    return r.mainDone && std::all_of(r.pieces.begin(), r.pieces.end(), [](const auto& p) { return p->full(); });
}

void ArchiveTransfer::considerMoreRanges() {
    Running& r = *m_running;
    if (!r.growth) return;
    Growth& g = *r.growth;
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::duration<double> elapsed = now - g.stepStart;
    const std::chrono::duration<double> measuring = m_locations.ranges.measuringTime;
    if (elapsed < (g.secondLook ? 2 * measuring : measuring) || elapsed.count() <= 0) return;
    const qint64 held = heldBytes();
    const double speed = static_cast<double>(held - g.stepStartBytes) / elapsed.count();
    const std::chrono::duration<double> minimumLeft = m_locations.ranges.minimumTimeLeft;
    const bool gained =
        g.connections < connectionsWithoutGain || speed >= g.previousSpeed * (1 + m_locations.ranges.minimumGain);
    const bool long_ = speed > 0 && static_cast<double>(r.serverTotal - held) / speed > minimumLeft.count();
    if (!gained && long_ && g.connections < maximumConnections && !std::exchange(g.secondLook, true)) return;
    if (!gained || !long_ || g.connections >= maximumConnections) {
        r.growth.reset();  // no step more: what the connections have now, they finish
        return;
    }
    // Each connection's part splits in two where both halves keep enough, up to the maximum.
    const int before = g.connections;
    const std::size_t parts = r.pieces.size() + 1;
    int added = 0;
    for (std::size_t i = parts; i-- > 0 && before + added < maximumConnections;) {
        if (split(i, m_locations.ranges.minimumBytesPerRange)) ++added;
    }
    if (added == 0) {
        r.growth.reset();
        return;
    }
    g = Growth{now, held, speed, before + added};
}

qint64 ArchiveTransfer::restOf(std::size_t index) const {
    const Running& r = *m_running;
    if (index == 0) return r.mainDone ? 0 : r.limit - (r.offset + r.received);
    const Piece& piece = *r.pieces[index - 1];
    return piece.end - piece.next();
}

bool ArchiveTransfer::split(std::size_t index, qint64 minimumHalf) {
    Running& r = *m_running;
    const qint64 half = restOf(index) / 2;
    if (half < minimumHalf || half <= 0) return false;
    Piece* const piece = index == 0 ? nullptr : r.pieces[index - 1].get();
    const qint64 end = piece ? piece->end : r.limit;
    const qint64 middle = end - half;
    auto taker = std::make_unique<Piece>(*this, middle, end);
    Piece& added = *taker;
    if (piece) {
        piece->end = middle;
    } else {
        r.limit = middle;
    }
    r.pieces.insert(r.pieces.begin() + static_cast<std::ptrdiff_t>(index), std::move(taker));
    postRequestPiece(added);
    return true;
}

void ArchiveTransfer::takeOver() {
    const Running& r = *m_running;
    std::size_t largest = 0;
    for (std::size_t i = 1; i <= r.pieces.size(); ++i) {
        if (restOf(i) > restOf(largest)) largest = i;
    }
    split(largest, m_locations.ranges.minimumBytesTaken);
}

void ArchiveTransfer::didComplete(ErrorPtr error) {
    if (!m_running) return;
    if (!m_running->pieces.empty()) {
        // The main connection ended before its part did: the pieces go, one connection goes on.
        dropBack(false);
        return;
    }
    if (error) {
        fail(std::move(error));
        return;
    }
    deliver(false);
}

void ArchiveTransfer::deliver(bool stopTransfers) {
    Running& r = *m_running;
    r.digest->advance(heldFromStart());
    const QByteArray digest = r.digest->finish();
    const QString partial = r.folder + QLatin1Char('/') + r.partialFileName;
    const QString destination =
        r.folder + QStringLiteral("/kelpa-download-") + newUuidString() + QStringLiteral(".zip");
    const quint64 id = r.plan.id;
    // Checked again before the archive is put beside the partial file.
    Result<void> moved = ensurePrivateFolder(r.folder);
    if (moved) moved = moveWithoutReplacing(partial, destination);
    if (!moved) {
        fail(moved.error());
        return;
    }
    r.partialFileName.clear();
    // Taken after the move, which is itself a change of the file: any later change shows. Without
    // it nothing could tell this file from another put under its name, so it is not handed over.
    const std::optional<FileIdentity> identity = r.file->identity();
    if (!identity) {
        QFile::remove(destination);
        fail(urlError(UrlErrorCode::cannotWriteToFile));
        return;
    }
    r.file->close();
    DownloadedArchive archive{QUrl::fromLocalFile(destination), *identity,
                              QString::fromLatin1(digest.toBase64(QByteArray::Base64Encoding))};
    drop(false, stopTransfers);
    if (m_locations.beforeHandingOver) m_locations.beforeHandingOver();
    m_pending->deliver(id, std::move(archive));
}

bool ArchiveTransfer::networkDown() const {
    return m_networkUp && !m_networkUp->load();
}

void ArchiveTransfer::didStall() {
    if (!m_running || networkDown()) return;  // down: the flow pauses instead
    Running& r = *m_running;
    if (r.completeAlready || r.mainDone) return;
    if (r.headersHandled) {
        if (r.validator.isEmpty()) return;  // nothing to continue from: wait for this connection
        // Continue from the bytes held, exactly as a resume of a pause now would.
        r.offset += r.received;
        r.received = 0;
        r.plan.resume = ResumeData{r.url, r.validator, r.offset, r.partialFileName, {}, 0};
        r.headersHandled = false;
        r.validator.clear();
    }
    // Before any answer the same request goes again: a new connection for a stuck one.
    m_session.cancel(*this);
    m_session.post([this, id = r.plan.id] {
        if (m_running && m_running->plan.id == id && !m_running->headersHandled) request();
    });
}

bool ArchiveTransfer::cancelProducingResumeData() {
    if (!m_running) return false;
    Running& r = *m_running;

    std::optional<ResumeData> data;
    if (r.headersHandled) {
        if (!r.validator.isEmpty())
            data = ResumeData{r.url, r.validator, r.offset + r.received, r.partialFileName, {}, 0};
    } else if (r.plan.resume) {
        // Stopped again before the server answered: the bytes held are still the ones stored before.
        data = ResumeData{r.url, r.plan.resume->validator, r.offset, r.partialFileName, {}, 0};
        data->laterRanges = r.heldLater;
        data->totalBytes = r.plan.resume->totalBytes;
    }
    if (data && !r.pieces.empty()) {
        // Every range held, those next to each other as one.
        QList<ResumeData::Range> held{{0, r.offset + r.received}};
        for (const auto& piece : r.pieces) {
            if (piece->filled == 0) continue;
            if (held.back().end == piece->first) {
                held.back().end = piece->next();
            } else {
                held.append({piece->first, piece->next()});
            }
        }
        data->bytesReceived = held.front().end;
        data->laterRanges = held.mid(1);
        data->totalBytes = r.serverTotal;
    }
    const quint64 id = r.plan.id;
    drop(data.has_value());
    if (data) m_store.saveResumeData(data->encode());
    // The pause detached the caller already; this finds nobody unless the transfer was not paused.
    m_pending->complete(id, DownloadOutcome::failed(downloadFailed(urlError(UrlErrorCode::cancelled))));
    return data.has_value();
}

void ArchiveTransfer::fail(ErrorPtr error) {
    if (!m_running) return;
    const quint64 id = m_running->plan.id;
    drop(false);
    m_pending->complete(id, DownloadOutcome::failed(downloadFailed(std::move(error))));
}

void ArchiveTransfer::drop(bool keepPartialFile, bool stopTransfer) {
    if (!m_running) return;
    // Without stopTransfer the session may be gone already: it is not touched.
    retirePieces(false);
    const std::unique_ptr<Running> r = std::move(m_running);
    if (stopTransfer) m_session.cancel();
    r->digest.reset();
    if (r->file) r->file->close();
    if (!keepPartialFile && !r->partialFileName.isEmpty())
        QFile::remove(r->folder + QLatin1Char('/') + r->partialFileName);
}

void ArchiveTransfer::retirePieces(bool stopTransfers) {
    Running& r = *m_running;
    for (auto& piece : r.pieces) {
        if (stopTransfers) m_session.cancel(*piece);
        m_retired.push_back(std::move(piece));
    }
    r.pieces.clear();
}

void ArchiveTransfer::dropBack(bool mainCarriesOn) {
    Running& r = *m_running;
    const qint64 held = heldFromStart();
    retirePieces(true);
    r.growth.reset();
    r.growthConsidered = true;  // one connection from here on
    r.limit = std::numeric_limits<qint64>::max();
    if (mainCarriesOn && !r.mainDone && r.headersHandled) return;
    // Continue from the bytes held from the start, exactly as a resume after a pause now would.
    r.mainDone = false;
    if (!r.file->truncate(held)) {
        fail(urlError(UrlErrorCode::cannotWriteToFile));
        return;
    }
    const QByteArray validator = !r.validator.isEmpty() ? r.validator
                                 : r.plan.resume        ? r.plan.resume->validator
                                                        : QByteArray();
    if (validator.isEmpty()) {
        fail(urlError(UrlErrorCode::networkConnectionLost));
        return;
    }
    r.plan.resume = ResumeData{r.url, validator, held, r.partialFileName, {}, 0};
    r.offset = held;
    r.received = 0;
    r.headersHandled = false;
    r.validator.clear();
    m_session.cancel(*this);
    m_session.post([this, id = r.plan.id] {
        if (m_running && m_running->plan.id == id && !m_running->headersHandled) request();
    });
}

bool ArchiveTransfer::isCurrent(const Piece& piece) const {
    return m_running && std::any_of(m_running->pieces.begin(), m_running->pieces.end(),
                                    [&](const auto& p) { return p.get() == &piece; });
}

void ArchiveTransfer::postRequestPiece(Piece& piece) {
    m_session.post([this, piece = &piece, id = m_running->plan.id] {
        if (m_running && m_running->plan.id == id && isCurrent(*piece) && !piece->full()) requestPiece(*piece);
    });
}

void ArchiveTransfer::requestPiece(Piece& piece) {
    Running& r = *m_running;
    StreamRequest request;
    request.url = r.url;
    request.headers.emplaceBack("Accept-Encoding", "identity");
    request.headers.emplaceBack("Range",
                                "bytes=" + QByteArray::number(piece.next()) + '-' + QByteArray::number(piece.end - 1));
    request.headers.emplaceBack("If-Range", r.validator);
    request.inactivityTimeout = inactivityLeft();
    request.stallTimeout = m_locations.stallTimeout;
    piece.askedEnd = piece.end;
    m_session.begin(std::move(request), piece);
}

bool ArchiveTransfer::pieceResponse(Piece& piece, const StreamResponse& response) {
    if (!isCurrent(piece)) return false;
    Running& r = *m_running;
    r.lastByteAt = std::chrono::steady_clock::now();
    if (!isMatchingRange(response, piece.next(), piece.askedEnd, r.serverTotal, r.validator)) {
        dropBack(true);
        return false;
    }
    return true;
}

bool ArchiveTransfer::pieceData(Piece& piece, QByteArrayView chunk) {
    if (!isCurrent(piece)) return false;
    Running& r = *m_running;
    // A piece that gave its second half away stops where the next one begins.
    chunk = chunk.first(std::min<qint64>(chunk.size(), piece.end - piece.next()));
    if (!r.file->writeAt(piece.next(), chunk)) {
        fail(urlError(UrlErrorCode::cannotWriteToFile));
        return false;
    }
    piece.filled += chunk.size();
    afterBytes(chunk.size());
    if (!m_running || !piece.full()) return m_running != nullptr;
    if (allHeld()) {
        deliver(true);
    } else {
        takeOver();
    }
    return false;
}

void ArchiveTransfer::pieceComplete(Piece& piece, ErrorPtr) {
    if (!isCurrent(piece)) return;
    // A range ends without an error only once it is full, which stops it before this call: this one
    // failed or ended early.
    dropBack(true);
}

void ArchiveTransfer::pieceStall(Piece& piece) {
    if (!isCurrent(piece) || networkDown()) return;
    // Like a stalled main connection: a new connection asks for what this piece still lacks.
    m_session.cancel(piece);
    postRequestPiece(piece);
}

void ArchiveTransfer::shutdown() {
    drop(false);
}

}  // namespace kelpa
