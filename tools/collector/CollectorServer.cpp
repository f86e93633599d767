#include "CollectorServer.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSslSocket>
#include <QTimer>

namespace kelpa::collector {

namespace {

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
    case 500: return "Internal Server Error";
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

void writeLine(QFile& file, const QJsonObject& object) {
    if (!file.isOpen()) return;
    file.write(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
    file.flush();  // each line is complete in the file when the answer leaves
}

// What one connection may leave waiting in its socket beyond what its reader holds.
constexpr qint64 socketBufferBytes = 64 * 1024;

// Keeping 32 bytes per RequestID is enough to tell a retry from a changed body, without holding
// bodies of up to 1 MiB.
QByteArray digest(const QByteArray& body) {
    return QCryptographicHash::hash(body, QCryptographicHash::Sha256);
}

}  // namespace

// What one connection holds: its reader, and whether its last request waits for the database (the
// next one is read only once that one is answered, so answers leave in the order of the requests).
struct CollectorServer::Connection {
    HttpRequestReader reader;
    bool waiting = false;
};

CollectorServer::CollectorServer(CollectorOptions options)
    : m_options(std::move(options)), m_writer(m_options.database) {
    m_server.setSslConfiguration(m_options.tls);
    m_server.setHandshakeTimeout(m_options.idleTimeoutMs);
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

bool CollectorServer::start(QString* error) {
    if (!m_writer.start(error)) return false;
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
        auto* connection = new Connection;
        auto* idle = new QTimer(socket);
        idle->setSingleShot(true);
        idle->setInterval(m_options.idleTimeoutMs);
        connect(idle, &QTimer::timeout, socket, &QAbstractSocket::abort);
        connect(socket, &QObject::destroyed, socket, [connection] { delete connection; });
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QIODevice::readyRead, this, [this, socket, connection, idle] {
            idle->start();
            serve(socket, connection);
        });
        idle->start();
        serve(socket, connection);
    }
    pauseAtTheBound();
}

void CollectorServer::answer(QSslSocket* socket, int status, const QByteArray& body, bool close) {
    socket->write(response(status, body + '\n', close));
    // disconnectFromHost() lets the written answer go out before closing, where abort() would
    // discard it.
    if (close) socket->disconnectFromHost();
}

void CollectorServer::serve(QSslSocket* socket, Connection* connection) {
    HttpRequestReader& reader = connection->reader;
    while (!connection->waiting) {
        // The reader takes no more than one head and one body; the rest waits in the socket, whose
        // buffer is bounded too, so a client that sends without pause is slowed, not held.
        if (reader.room() > 0 && socket->bytesAvailable() > 0) reader.append(socket->read(reader.room()));
        const HttpRequestReader::State state = reader.next();
        if (state == HttpRequestReader::State::needMore) return;
        if (state == HttpRequestReader::State::malformed) {
            answer(socket, reader.errorStatus(), "malformed request", true);
            return;
        }
        if (state == HttpRequestReader::State::headReady) {
            // A forged or misdirected request is refused on its head: its body is never read.
            if (const std::optional<Verdict> refused = judgeHead(reader.head(), m_options.signingKey)) {
                log(*refused, refused->status);
                answer(socket, refused->status, refused->reason, true);
                return;
            }
            continue;
        }
        const CollectRequest request = reader.take();
        const Verdict verdict = judge(request, m_options.signingKey);
        const bool close = reader.closeRequested();
        if (verdict.status != 200 || injectFailure(verdict)) {
            // Refused before anything is written.
            const int status = verdict.status != 200 ? verdict.status : 500;
            log(verdict, status);
            answer(socket, status, status == 500 ? QByteArray("failure on request") : verdict.reason, close);
            if (close) return;
            continue;
        }
        store(socket, connection, verdict, request.body);
    }
}

void CollectorServer::store(QSslSocket* socket, Connection* connection, const Verdict& verdict,
                            const QByteArray& body) {
    connection->waiting = true;
    const bool close = connection->reader.closeRequested();
    StoredEvent event{verdict.requestId, digest(body), QDateTime::currentDateTimeUtc(), verdict.document};
    m_writer.write(std::move(event), [this, socket = QPointer<QSslSocket>(socket), connection, verdict,
                                      close](StoreOutcome outcome) {
        switch (outcome) {
        case StoreOutcome::recorded: log(verdict, 200); break;
        case StoreOutcome::alreadyRecorded: log(verdict, 200, true); break;
        case StoreOutcome::conflict:
            log(Verdict{409, "RequestID already recorded with another body", verdict.requestId, {}}, 409);
            break;
        case StoreOutcome::failed: log(Verdict{500, "database unavailable", verdict.requestId, {}}, 500); break;
        }
        if (!socket) return;  // the client went away; its connection is gone with its socket
        switch (outcome) {
        case StoreOutcome::recorded: answer(socket, 200, verdict.reason, close); break;
        case StoreOutcome::alreadyRecorded: answer(socket, 200, "already recorded", close); break;
        case StoreOutcome::conflict: answer(socket, 409, "RequestID already recorded with another body", close); break;
        case StoreOutcome::failed: answer(socket, 500, "database unavailable", close); break;
        }
        connection->waiting = false;
        if (!close) serve(socket, connection);
    });
}

bool CollectorServer::injectFailure(const Verdict& verdict) {
    if (m_failedSoFar < m_options.failFirst) {
        ++m_failedSoFar;
        return true;
    }
    if (m_options.failEachEvent == 0) return false;
    int& failedForEvent = m_failedPerEvent[verdict.requestId];
    if (failedForEvent < m_options.failEachEvent) {
        ++failedForEvent;
        return true;
    }
    return false;
}

void CollectorServer::log(const Verdict& verdict, int status, bool repeated) {
    if (!m_requests.isOpen()) return;
    QJsonObject line{{QStringLiteral("received_at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
                     {QStringLiteral("request_id"), QString::fromLatin1(verdict.requestId)},
                     {QStringLiteral("status"), status}};
    if (verdict.status != 200) line.insert(QStringLiteral("reason"), QString::fromLatin1(verdict.reason));
    if (verdict.status == 200) {
        const QJsonObject event = verdict.document.value(QLatin1String("events")).toArray().at(0).toObject();
        line.insert(QStringLiteral("name"), event.value(QLatin1String("name")));
    }
    if (repeated) line.insert(QStringLiteral("repeated"), true);
    writeLine(m_requests, line);
}

}  // namespace kelpa::collector
