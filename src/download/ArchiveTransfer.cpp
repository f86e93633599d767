#include "ArchiveTransfer.h"

#include "flow/InstallerError.h"
#include "platform/TlsTrust.h"
#include "platform/TransportError.h"
#include "support/Uuid.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace kelpa {
namespace {

// Qt stops reading from the socket while this much body waits in the reply, so memory stays
// bounded whatever the archive's size. The size sets how often Qt's HTTP thread and this one hand
// the body over, and that hand-over, not TLS or the disk, is what the transfer's speed turns on.
// Measured (1 GiB over HTTPS on loopback, median of 7): 128 KiB 1.37 s, 64 KiB 1.43 s, 256 KiB
// 2.06 s (Qt then hands the body over in more, smaller pieces: 2.5 times the context switches),
// 48 KiB and below 2.3 s or more; 1 MiB 2.2 s.
constexpr qint64 readBufferSize = 128 * 1024;
// What the reply holds normally fits in one read, so a chunk is one read, one write and one report.
constexpr size_t writeChunkSize = readBufferSize;

ErrorPtr downloadFailed(ErrorPtr underlying) {
    return InstallerError::downloadFailed(std::move(underlying)).toError();
}

ErrorPtr resumeRejected() {
    return urlError(UrlErrorCode::unknown, QStringLiteral("The stopped download could not be continued."));
}

struct ContentRange {
    qint64 first = -1;
    qint64 completeLength = -1;  // -1 when the server sent "*"
};

// "bytes FIRST-LAST/LENGTH" or "bytes FIRST-LAST/*".
std::optional<ContentRange> parseContentRange(const QByteArray& value) {
    static const QRegularExpression pattern(QStringLiteral("^bytes\\s+(\\d+)-(\\d+)/(\\d+|\\*)$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(value.trimmed()));
    if (!match.hasMatch()) return std::nullopt;
    ContentRange range;
    bool ok = false;
    range.first = match.captured(1).toLongLong(&ok);
    if (!ok) return std::nullopt;
    if (match.captured(3) != QLatin1String("*")) range.completeLength = match.captured(3).toLongLong(&ok);
    if (!ok) return std::nullopt;
    return range;
}

bool acceptsByteRanges(const QByteArray& acceptRanges) {
    for (const QByteArray& unit : acceptRanges.split(',')) {
        if (unit.trimmed().compare("bytes", Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

// The validator that lets a later Range request continue this body: a strong entity tag, else the
// modification date. Empty when the server sent neither (a weak W/ tag is no proof of same bytes).
QByteArray strongValidator(const QNetworkReply& reply) {
    const QByteArray etag = reply.rawHeader("ETag").trimmed();
    if (!etag.isEmpty() && !etag.startsWith("W/")) return etag;
    return reply.rawHeader("Last-Modified").trimmed();
}

// Moves the finished body to its final name without ever replacing an existing file.
int moveWithoutReplacing(const QString& from, const QString& to) {
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the no-replace flag: a hard link fails on an existing target too.
    if (link(source.constData(), target.constData()) != 0) return errno;
    unlink(source.constData());
    return 0;
}

}  // namespace

struct ArchiveTransfer::Running {
    TransferPlan plan;
    QUrl url;
    QNetworkReply* reply = nullptr;
    QFile file;
    QString partialFileName;
    qint64 offset = 0;          // bytes in the partial file before this response's body
    qint64 received = 0;        // body bytes of this response on disk
    qint64 serverTotal = -1;    // complete length as the server gave it; -1 unknown
    bool headersHandled = false;
    QByteArray validator;       // set when this response can be continued later
    QList<QSslError> sslErrors;
    SpeedTracker speed;
};

ArchiveTransfer::ArchiveTransfer(DownloadLocations locations, std::shared_ptr<PendingCompletion> pending,
                                 ProgressSink progress)
    : m_locations(std::move(locations)),
      m_store(m_locations.cachesDirectory, m_locations.temporaryDirectory),
      m_pending(std::move(pending)),
      m_progress(std::move(progress)),
      m_tls(tlsTrustConfiguration(m_locations.extraCaFile.isEmpty() ? QStringList{}
                                                                    : QStringList{m_locations.extraCaFile})),
      m_buffer(writeChunkSize) {}

ArchiveTransfer::~ArchiveTransfer() {
    shutdown();
}

void ArchiveTransfer::start(TransferPlan plan) {
    drop(false);
    if (!m_network) m_network = new QNetworkAccessManager(this);

    m_running = std::make_unique<Running>();
    Running& r = *m_running;
    r.plan = std::move(plan);
    r.speed = SpeedTracker();

    if (r.plan.resume) {
        const ResumeData& resume = *r.plan.resume;
        r.url = resume.url;
        r.partialFileName = resume.partialFileName;
        r.offset = resume.bytesReceived;
        const QByteArray path = QFile::encodeName(m_store.partialFilePath(r.partialFileName));
        const int fd = ::open(path.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        // The partial file must still hold at least the bytes the data speaks of; extra bytes (written
        // after the data was taken) are cut off.
        if (fd < 0 || !r.file.open(fd, QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle) ||
            r.file.size() < r.offset || !r.file.resize(r.offset) || !r.file.seek(r.offset)) {
            if (fd >= 0 && !r.file.isOpen()) ::close(fd);
            fail(resumeRejected());
            return;
        }
    } else {
        r.url = r.plan.url;
        r.partialFileName = ResumeData::newPartialFileName();
        const QByteArray path = QFile::encodeName(m_store.partialFilePath(r.partialFileName));
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int error = errno;
            m_running->partialFileName.clear();  // not ours: nothing to delete
            fail(posixError(error, QStringLiteral("Cannot create the download file")));
            return;
        }
        if (!r.file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            fail(urlError(UrlErrorCode::cannotWriteToFile));
            return;
        }
    }

    QNetworkRequest request(r.url);
    request.setSslConfiguration(m_tls);
    // The body's bytes as stored, so that byte ranges mean the same thing in every request.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setTransferTimeout(static_cast<int>(m_locations.inactivityTimeout.count()));
    if (r.plan.resume) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(r.offset) + '-');
        request.setRawHeader("If-Range", r.plan.resume->validator);
    }

    r.reply = m_network->get(request);
    r.reply->setReadBufferSize(readBufferSize);
    connect(r.reply, &QNetworkReply::metaDataChanged, this, [this] { handleHeaders(); });
    connect(r.reply, &QNetworkReply::readyRead, this, [this] { handleReadyRead(); });
    connect(r.reply, &QNetworkReply::finished, this, [this] { handleFinished(); });
    connect(r.reply, &QNetworkReply::sslErrors, this, [this](const QList<QSslError>& errors) {
        if (m_running) m_running->sslErrors = errors;
    });
}

void ArchiveTransfer::handleHeaders() {
    if (!m_running || m_running->headersHandled) return;
    Running& r = *m_running;
    const QVariant statusAttribute = r.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttribute.isValid()) return;
    const int status = statusAttribute.toInt();
    if (status >= 300 && status < 400 && r.reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid()) {
        return;  // a redirect Qt follows; the final response comes later
    }
    r.headersHandled = true;

    const QVariant lengthHeader = r.reply->header(QNetworkRequest::ContentLengthHeader);
    const qint64 length = lengthHeader.isValid() ? lengthHeader.toLongLong() : -1;
    if (r.plan.resume) {
        if (status == 206) {
            const auto range = parseContentRange(r.reply->rawHeader("Content-Range"));
            if (!range || range->first != r.offset) {
                fail(urlError(UrlErrorCode::badServerResponse,
                              QStringLiteral("The server did not continue the download where it stopped.")));
                return;
            }
            r.serverTotal = range->completeLength >= 0 ? range->completeLength : length >= 0 ? r.offset + length : -1;
        } else if (status == 200) {
            // The file changed or the server ignored the range: the whole body comes again, so start
            // over rather than append it to the bytes held.
            if (!r.file.resize(0) || !r.file.seek(0)) {
                fail(urlError(UrlErrorCode::cannotWriteToFile));
                return;
            }
            r.offset = 0;
            r.serverTotal = length;
        } else {
            fail(urlError(UrlErrorCode::badServerResponse));
            return;
        }
    } else {
        r.serverTotal = length;
    }

    const bool ranges = status == 206 || acceptsByteRanges(r.reply->rawHeader("Accept-Ranges"));
    const QByteArray validator = strongValidator(*r.reply);
    if ((status == 200 || status == 206) && ranges && !validator.isEmpty()) r.validator = validator;
}

bool ArchiveTransfer::writeAvailable() {
    Running& r = *m_running;
    if (!r.reply->isOpen()) return true;  // aborted by the time-out: nothing more to read
    qint64 chunk = 0;
    for (;;) {
        const qint64 n = r.reply->read(m_buffer.data(), static_cast<qint64>(m_buffer.size()));
        if (n <= 0) break;
        if (r.file.write(m_buffer.data(), n) != n) {
            fail(urlError(UrlErrorCode::cannotWriteToFile));
            return false;
        }
        chunk += n;
    }
    if (chunk == 0) return true;

    r.received += chunk;
    r.speed.record(chunk);
    DownloadProgress progress;
    progress.bytesWritten = r.offset + r.received;
    progress.totalBytes = r.serverTotal > 0 ? r.serverTotal : r.plan.expectedBytes;
    progress.bytesPerSecond = r.speed.currentBytesPerSecond();
    progress.startedAt = r.plan.startedAt;
    m_progress(progress);
    return true;
}

void ArchiveTransfer::handleReadyRead() {
    if (!m_running) return;
    handleHeaders();
    if (!m_running) return;
    writeAvailable();
}

void ArchiveTransfer::handleFinished() {
    handleReadyRead();
    if (!m_running) return;
    Running& r = *m_running;

    const QNetworkReply::NetworkError error = r.reply->error();
    const bool statusOnly = isHttpStatusError(error) &&
                            r.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    if (error != QNetworkReply::NoError && !statusOnly) {
        ErrorPtr cause;
        if (error == QNetworkReply::OperationCanceledError) {
            cause = urlError(UrlErrorCode::timedOut);  // the only abort not made by drop() is the time-out
        } else if (error == QNetworkReply::SslHandshakeFailedError && !r.sslErrors.isEmpty()) {
            cause = tlsError(r.sslErrors);
        } else {
            cause = transportError(error);
        }
        fail(cause);
        return;
    }
    // An HTTP error status is not a transport failure: its page is delivered like an archive.

    r.file.close();
    const QString partial = m_store.partialFilePath(r.partialFileName);
    const QString destination = m_locations.temporaryDirectory + QStringLiteral("/kelpa-download-") + newUuidString() +
                                QStringLiteral(".zip");
    const quint64 id = r.plan.id;
    const int moveError = moveWithoutReplacing(partial, destination);
    if (moveError != 0) {
        fail(posixError(moveError, QStringLiteral("Cannot move the download into place")));
        return;
    }
    r.partialFileName.clear();
    drop(false);
    m_pending->complete(id, DownloadOutcome::file(QUrl::fromLocalFile(destination)));
}

bool ArchiveTransfer::cancelProducingResumeData() {
    if (!m_running) return false;
    handleReadyRead();  // what has arrived goes to disk first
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

void ArchiveTransfer::drop(bool keepPartialFile) {
    if (!m_running) return;
    const std::unique_ptr<Running> r = std::move(m_running);
    if (r->reply) {
        // Aborted from the event loop, not here: this may run inside one of the reply's own signals,
        // where Qt does not expect an abort.
        r->reply->disconnect(this);
        QMetaObject::invokeMethod(
            r->reply, [reply = r->reply] {
                if (!reply->isFinished()) reply->abort();
                reply->deleteLater();
            },
            Qt::QueuedConnection);
    }
    r->file.close();
    if (!keepPartialFile && !r->partialFileName.isEmpty()) QFile::remove(m_store.partialFilePath(r->partialFileName));
}

void ArchiveTransfer::shutdown() {
    drop(false);
    delete m_network;
    m_network = nullptr;
}

}  // namespace kelpa
