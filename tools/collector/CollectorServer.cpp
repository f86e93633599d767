/*
 * Runs a TLS endpoint that takes signed event posts over kept-alive connections and appends their
 * outcome to JSON-lines files. A connection is counted in track() when its handshake begins and
 * gets a reader and an idle timer in accept(). From then on serve() pulls bytes through the
 * reader, has the request judged, compares it with the recorded RequestIDs, applies the configured
 * failures, records the result and answers. start() must succeed before connections arrive, and
 * the work then happens in signal handlers, so an event loop has to run.
 */
#include "CollectorServer.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslSocket>
#include <QTimer>

namespace kelpa::collector {

namespace {

// A status without a case here goes out with the text of 500, so a new status needs its own line.
QByteArray statusText(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    default: return "Internal Server Error";
    }
}

// Content-Length counts the body as passed in, so the newline that answer() appends is included:
// "ok" becomes "ok\n" and is announced as 3 bytes.
QByteArray response(int status, const QByteArray& body, bool close) {
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + statusText(status) +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size()) +
           (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
}

// A file that was not opened drops the line silently, which is how an empty requests path turns
// the request log off. Compact JSON escapes line breaks inside strings, so one object stays one
// line.
void writeLine(QFile& file, const QJsonObject& object) {
    if (!file.isOpen()) return;
    file.write(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
    file.flush();  // each line is complete on disk when the answer leaves
}

// What one connection may leave waiting in its socket beyond what its reader holds.
constexpr qint64 socketBufferBytes = 64 * 1024;

// Keeping 32 bytes per RequestID is enough to tell a retry from a changed body, without holding
// bodies of up to 1 MiB.
QByteArray digest(const QByteArray& body) {
    return QCryptographicHash::hash(body, QCryptographicHash::Sha256);
}

}  // namespace

CollectorServer::CollectorServer(CollectorOptions options) : m_options(std::move(options)) {
    m_server.setSslConfiguration(m_options.tls);
    m_server.setHandshakeTimeout(m_options.idleTimeoutMs);
    // This signal comes before the handshake and the next one after it, so a client that stalls in
    // its handshake already counts towards the bound.
    connect(&m_server, &QSslServer::startedEncryptionHandshake, this, &CollectorServer::track);
    connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, &CollectorServer::accept);
}

// Counts a connection from the start of its handshake until its socket is gone, and stops taking
// new ones while the bound is reached (they wait in the listen queue).
void CollectorServer::track(QSslSocket* socket) {
    ++m_open;
    // Once this buffer is full the socket stops reading from the network, and TCP flow control
    // slows the sender.
    socket->setReadBufferSize(socketBufferBytes);
    // Connected before the abort below, so a connection turned away at once is subtracted again
    // too. With a bound of 64, falling from 65 to 64 keeps the server paused; falling to 63
    // resumes it.
    connect(socket, &QObject::destroyed, this, [this] {
        --m_open;
        if (m_open < m_options.maximumConnections) m_server.resumeAccepting();
    });
    if (m_open > m_options.maximumConnections) {
        socket->abort();  // taken in the same turn as the one that reached the bound
        // accept() has not yet tied this socket's deletion to its disconnection, so it is deleted
        // here.
        socket->deleteLater();
    }
    pauseAtTheBound();
}

// QTcpServer takes connections again whenever one is taken from it, so this follows every take.
void CollectorServer::pauseAtTheBound() {
    if (m_open >= m_options.maximumConnections) m_server.pauseAccepting();
}

// The files are opened before listening, so no event can be accepted without a place to record it.
// The error pointer must be valid, as it is written on failure without a check.
bool CollectorServer::start(QString* error) {
    m_events.setFileName(m_options.eventsFile);
    if (!m_events.open(QIODevice::WriteOnly | QIODevice::Append)) {
        *error = QStringLiteral("cannot open the events file '") + m_options.eventsFile + u'\'';
        return false;
    }
    if (!m_options.requestsFile.isEmpty()) {
        m_requests.setFileName(m_options.requestsFile);
        if (!m_requests.open(QIODevice::WriteOnly | QIODevice::Append)) {
            *error = QStringLiteral("cannot open the requests file '") + m_options.requestsFile + u'\'';
            return false;
        }
    }
    if (!m_server.listen(m_options.address, m_options.port)) {
        *error = m_server.errorString();
        return false;
    }
    return true;
}

void CollectorServer::accept() {
    while (m_server.hasPendingConnections()) {
        auto* socket = qobject_cast<QSslSocket*>(m_server.nextPendingConnection());
        if (!socket) continue;
        // The reader is not a QObject and cannot have the socket as parent, so the destroyed
        // handler below frees it. The timer is a child of the socket and goes with it.
        auto* reader = new HttpRequestReader;
        auto* idle = new QTimer(socket);
        idle->setSingleShot(true);
        idle->setInterval(m_options.idleTimeoutMs);
        // The abort leads to disconnected, which schedules the deletion, which in turn lowers the
        // count kept by track().
        connect(idle, &QTimer::timeout, socket, &QAbstractSocket::abort);
        connect(socket, &QObject::destroyed, socket, [reader] { delete reader; });
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QIODevice::readyRead, this, [this, socket, reader, idle] {
            // Restarting on arriving bytes makes the timer measure silence, not the total age of
            // the connection.
            idle->start();
            serve(socket, reader);
        });
        idle->start();
        // Bytes may have arrived before readyRead was connected. Without this call a request
        // already waiting in full could sit there until the idle timer closed the connection.
        serve(socket, reader);
    }
    pauseAtTheBound();
}

void CollectorServer::answer(QSslSocket* socket, int status, const QByteArray& body, bool close) {
    socket->write(response(status, body + '\n', close));
    // disconnectFromHost() lets the written answer go out before closing, where abort() would
    // discard it.
    if (close) socket->disconnectFromHost();
}

// Loops because one read may bring several requests. When more bytes are needed the reader is
// below its limit, so it still has room on the next readyRead.
void CollectorServer::serve(QSslSocket* socket, HttpRequestReader* reader) {
    for (;;) {
        // The reader takes no more than one head and one body; the rest waits in the socket, whose
        // buffer is bounded too, so a client that sends without pause is slowed, not held.
        if (reader->room() > 0 && socket->bytesAvailable() > 0) reader->append(socket->read(reader->room()));
        const HttpRequestReader::State state = reader->next();
        if (state == HttpRequestReader::State::needMore) return;
        // After a malformed head the start of the next request is unknown, so the connection
        // cannot be kept.
        if (state == HttpRequestReader::State::malformed) {
            answer(socket, reader->errorStatus(), "malformed request", true);
            return;
        }
        if (state == HttpRequestReader::State::headReady) {
            // A forged or misdirected request is refused on its head: its body is never read.
            if (const std::optional<Verdict> refused = judgeHead(reader->head(), m_options.signingKey)) {
                record(*refused, refused->status);
                answer(socket, refused->status, refused->reason, true);
                return;
            }
            // The head passed, so the next round asks the reader for the body.
            continue;
        }
        const CollectRequest request = reader->take();
        const Verdict verdict = judge(request, m_options.signingKey);
        const bool close = reader->closeRequested();
        // Repeats are settled before answerFor(), so they use up none of the configured failures.
        const Repeat repeat = repeatOf(verdict, request.body);
        if (repeat == Repeat::sameBody) {
            record(verdict, 200, true);
            answer(socket, 200, "already recorded", close);
        } else if (repeat == Repeat::otherBody) {
            // The empty document and status 409 make record() log the reason instead of an event
            // name.
            const Verdict conflict{409, "RequestID already recorded with another body", verdict.requestId, {}};
            record(conflict, 409);
            answer(socket, 409, conflict.reason, close);
        } else {
            const int status = answerFor(verdict);
            // A request answered 500 is not remembered; otherwise its retry would count as a
            // repeat and the event would never reach the events file.
            if (status == 200) remember(verdict, request.body);
            record(verdict, status);
            // The verdict of a deliberately failed request still says "ok", so the 500 needs its
            // own text. A body refused here was read in full, so the connection can go on to the
            // next request.
            answer(socket, status, status == 500 ? QByteArray("failure on request") : verdict.reason, close);
        }
        if (close) return;
    }
}

CollectorServer::Repeat CollectorServer::repeatOf(const Verdict& verdict, const QByteArray& body) const {
    // An invalid request keeps its own refusal even when its RequestID is already recorded.
    if (verdict.status != 200) return Repeat::no;
    const auto seen = m_recorded.constFind(verdict.requestId);
    if (seen == m_recorded.constEnd()) return Repeat::no;
    return *seen == digest(body) ? Repeat::sameBody : Repeat::otherBody;
}

// Called only for a RequestID that repeatOf() did not find, so the queue and the hash hold the
// same IDs once each. With a limit of 2, recording A, B and C forgets A, and a later A is recorded
// anew.
void CollectorServer::remember(const Verdict& verdict, const QByteArray& body) {
    m_recorded.insert(verdict.requestId, digest(body));
    m_recordedOrder.enqueue(verdict.requestId);
    while (m_recordedOrder.size() > m_options.rememberedRequestIds) m_recorded.remove(m_recordedOrder.dequeue());
}

// The overall failures are used up before those per RequestID. With failFirst 1 and failEachEvent
// 1, a lone event gets 500, 500 and then 200.
int CollectorServer::answerFor(const Verdict& verdict) {
    if (verdict.status != 200) return verdict.status;
    if (m_failedSoFar < m_options.failFirst) {
        ++m_failedSoFar;
        return 500;
    }
    int& failedForEvent = m_failedPerEvent[verdict.requestId];
    if (failedForEvent < m_options.failEachEvent) {
        ++failedForEvent;
        return 500;
    }
    return 200;
}

// The status argument is what the client was told and may differ from the verdict's: a valid
// request failed on purpose is logged with 500 and its name, but adds no line to the events file.
void CollectorServer::record(const Verdict& verdict, int status, bool repeated) {
    const QString receivedAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    const QString requestId = QString::fromLatin1(verdict.requestId);
    // A refusal has an empty document, for which this chain yields an empty object.
    const QJsonObject event = verdict.document.value(QLatin1String("events")).toArray().at(0).toObject();
    QJsonObject line{{QStringLiteral("received_at"), receivedAt},
                     {QStringLiteral("request_id"), requestId},
                     {QStringLiteral("status"), status}};
    if (verdict.status != 200) line.insert(QStringLiteral("reason"), QString::fromLatin1(verdict.reason));
    if (verdict.status == 200) line.insert(QStringLiteral("name"), event.value(QLatin1String("name")));
    if (repeated) line.insert(QStringLiteral("repeated"), true);
    writeLine(m_requests, line);
    if (status != 200 || repeated) return;
    writeLine(m_events, QJsonObject{{QStringLiteral("received_at"), receivedAt},
                                    {QStringLiteral("request_id"), requestId},
                                    {QStringLiteral("client_id"), verdict.document.value(QLatin1String("client_id"))},
                                    {QStringLiteral("name"), event.value(QLatin1String("name"))},
                                    {QStringLiteral("params"), event.value(QLatin1String("params"))}});
}

}  // namespace kelpa::collector
