#include "ArchiveTransfer.h"

#include "FollowingDigest.h"
#include "ResumeAnswer.h"
#include "flow/InstallerError.h"
#include "platform/PrivateFolder.h"
#include "support/Uuid.h"

#include <QFile>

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
        Result<PartialFile> opened = PartialFile::openExisting(r.folder + QLatin1Char('/') + r.partialFileName);
        // The partial file must still hold at least the bytes the data speaks of; extra bytes (written
        // after the data was taken) are cut off. One that is not ours to open stays as it is.
        if (!opened) r.partialFileName.clear();
        if (opened && opened->size() >= r.offset && opened->truncate(r.offset))
            r.file.emplace(std::move(opened).value());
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
    // The inactivity time counts from the last byte of any connection, so replacing stalled ones
    // never keeps a dead transfer alive.
    const auto quiet =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - r.lastByteAt);
    request.inactivityTimeout = std::max(m_locations.inactivityTimeout - quiet, std::chrono::milliseconds(1));
    request.stallTimeout = m_locations.stallTimeout;
    m_session.begin(std::move(request), *this);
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
    return true;
}

bool ArchiveTransfer::didReceiveData(QByteArrayView chunk) {
    if (!m_running) return false;
    Running& r = *m_running;
    if (r.completeAlready) return true;  // the 416's own page
    // No digest can match a longer body: it ends here, before the excess reaches the disk.
    if (exceedsExpected(r.plan.expectedBytes, r.offset + r.received + chunk.size())) {
        fail(urlError(UrlErrorCode::badServerResponse));
        return false;
    }
    if (!r.file->write(chunk)) {
        fail(urlError(UrlErrorCode::cannotWriteToFile));
        return false;
    }
    r.received += chunk.size();
    r.lastByteAt = std::chrono::steady_clock::now();
    r.digest->advance(r.offset + r.received);
    r.speed.record(chunk.size());
    DownloadProgress progress;
    progress.bytesWritten = r.offset + r.received;
    progress.totalBytes = r.serverTotal > 0 ? r.serverTotal : r.plan.expectedBytes;
    progress.bytesPerSecond = r.speed.currentBytesPerSecond();
    progress.startedAt = r.plan.startedAt;
    m_progress(progress);
    return true;
}

void ArchiveTransfer::didComplete(ErrorPtr error) {
    if (!m_running) return;
    if (error) {
        fail(std::move(error));
        return;
    }
    Running& r = *m_running;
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
    drop(false, false);
    if (m_locations.beforeHandingOver) m_locations.beforeHandingOver();
    m_pending->deliver(id, std::move(archive));
}

void ArchiveTransfer::didStall() {
    if (!m_running || (m_networkUp && !m_networkUp->load())) return;  // down: the flow pauses instead
    Running& r = *m_running;
    if (r.completeAlready) return;
    if (r.headersHandled) {
        if (r.validator.isEmpty()) return;  // nothing to continue from: wait for this connection
        // Continue from the bytes held, exactly as a resume of a pause now would.
        r.offset += r.received;
        r.received = 0;
        r.plan.resume = ResumeData{r.url, r.validator, r.offset, r.partialFileName};
        r.headersHandled = false;
        r.validator.clear();
    }
    // Before any answer the same request goes again: a new connection for a stuck one.
    m_session.cancel();
    m_session.post([this, id = r.plan.id] {
        if (m_running && m_running->plan.id == id && !m_running->headersHandled) request();
    });
}

bool ArchiveTransfer::cancelProducingResumeData() {
    if (!m_running) return false;
    Running& r = *m_running;

    std::optional<ResumeData> data;
    if (r.headersHandled) {
        if (!r.validator.isEmpty()) data = ResumeData{r.url, r.validator, r.offset + r.received, r.partialFileName};
    } else if (r.plan.resume) {
        // Stopped again before the server answered: the bytes held are still the ones stored before.
        data = ResumeData{r.url, r.plan.resume->validator, r.offset, r.partialFileName};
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
    const std::unique_ptr<Running> r = std::move(m_running);
    if (stopTransfer) m_session.cancel();
    r->digest.reset();
    if (r->file) r->file->close();
    if (!keepPartialFile && !r->partialFileName.isEmpty())
        QFile::remove(r->folder + QLatin1Char('/') + r->partialFileName);
}

void ArchiveTransfer::shutdown() {
    drop(false);
}

}  // namespace kelpa
