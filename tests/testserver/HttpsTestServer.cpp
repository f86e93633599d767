/*
 * Runs a scripted HTTPS server on its own thread, so a test can decide how each response is
 * delayed, paced, stalled, cut short or answered as a range. The constructor prepares the
 * certificate, starts the thread and waits until it listens or has failed. On that thread the
 * listener wraps each accepted socket in a connection object, which parses a request, asks the
 * shared state for the response, writes the headers and then pumps the body out piece by piece.
 * Test and server thread meet in the shared state: its mutex guards the routes, handler, records
 * and counters, and work on sockets is queued to the server thread.
 */
#include "testserver/HttpsTestServer.h"

#include "testserver/HttpTestHelpers.h"
#include "testserver/TestCertificates.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QPointer>
#include <QSemaphore>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelpa::test {

QByteArray RecordedRequest::header(const QByteArray& name) const {
    return headerValue(headers, name);
}

namespace {

// Also the size of the filler buffer in pump(), so a single write may not exceed it.
constexpr qint64 chunkSize = 64 * 1024;
// Body bytes are handed to the socket only while less than this is waiting to go out, so a large
// body never sits in memory twice and pacing and drops happen where the script says.
constexpr qint64 sendWindow = 256 * 1024;
// Both the wait between paced writes and the credit a rate gets in advance, so the first write
// need not wait for a tick.
constexpr std::chrono::milliseconds pacingTick{20};
// A slow start sends this much of the body before its pause.
constexpr qint64 slowStartBytes = 16 * 1024;

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 412: return "Precondition Failed";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

ScriptedResponse notFound() {
    ScriptedResponse response;
    response.status = 404;
    response.headers = {{"Content-Type", "text/html"}};
    response.body = "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>\n";
    return response;
}

struct ByteRange {
    qint64 first = 0;
    qint64 last = 0;  // inclusive
};

enum class RangeAnswer { full, partial, unsatisfiable };

// A single "bytes=" range against a body of the given size; anything else is served in full.
RangeAnswer parseRange(const QByteArray& value, qint64 size, ByteRange& range) {
    if (!value.startsWith("bytes=") || value.contains(',')) return RangeAnswer::full;
    const QByteArray rangeText = value.mid(6).trimmed();
    const qsizetype dash = rangeText.indexOf('-');
    if (dash < 0) return RangeAnswer::full;
    const QByteArray firstText = rangeText.left(dash).trimmed();
    const QByteArray lastText = rangeText.mid(dash + 1).trimmed();
    bool ok = true;
    // With a size of 1000, "-200" gives 800 to 999. "-0" is well formed but selects nothing, hence
    // unsatisfiable, while a lone "-" fails to parse and is served in full.
    if (firstText.isEmpty()) {  // suffix: the last N bytes
        const qint64 suffix = lastText.toLongLong(&ok);
        if (!ok || suffix <= 0) return ok ? RangeAnswer::unsatisfiable : RangeAnswer::full;
        range.first = std::max<qint64>(0, size - suffix);
        range.last = size - 1;
        return size == 0 ? RangeAnswer::unsatisfiable : RangeAnswer::partial;
    }
    range.first = firstText.toLongLong(&ok);
    if (!ok || range.first < 0) return RangeAnswer::full;
    // With a size of 1000, "900-2000" is clamped to 900 to 999, "1000-" is unsatisfiable, and
    // "5-3" counts as malformed and gets the full body.
    range.last = size - 1;
    if (!lastText.isEmpty()) {
        const qint64 last = lastText.toLongLong(&ok);
        if (!ok || last < range.first) return RangeAnswer::full;
        range.last = std::min(last, size - 1);
    }
    return range.first >= size ? RangeAnswer::unsatisfiable : RangeAnswer::partial;
}

// If-Range holds an entity tag (strong comparison) or an HTTP date (exact match).
bool ifRangeMatches(const QByteArray& ifRange, const ScriptedResponse& response) {
    if (ifRange.isEmpty()) return true;
    if (ifRange.startsWith('"') || ifRange.startsWith("W/")) {
        // A weak tag on either side fails the match, even when both are the same text; the Range
        // header is then ignored and the whole body sent.
        return !response.etag.isEmpty() && !response.etag.startsWith("W/") && ifRange == response.etag;
    }
    return !response.lastModified.isEmpty() && ifRange == response.lastModified;
}

// What the server thread and the test thread share.
struct ServerState {
    // The options and the TLS configuration are filled in before the thread starts and only read
    // afterwards, so they need no lock.
    HttpsTestServer::Options options;
    QSslConfiguration tls;

    mutable QMutex mutex;
    QHash<QByteArray, ScriptedResponse> routes;
    std::function<ScriptedResponse(const RecordedRequest&)> handler;
    QList<RecordedRequest> recorded;
    int connections = 0;
    int stalled = 0;                 // responses holding their rest now
    quint64 releases = 0;            // releaseStalled() calls so far
    QTcpServer* listener = nullptr;  // on the server thread, while it listens

    // Set on the server thread before it releases the listening semaphore. It stays 0 when
    // listening failed, which is how run() and the constructor recognise a failed start.
    quint16 port = 0;
    QString startError;
    std::unique_ptr<QThread> thread;

    // Runs on the server thread. The request is recorded before the answer is chosen, so a test
    // can see it while the response is still delayed or stalled. A handler takes precedence over
    // the routes; without one, "/file?x=1" is looked up as "/file". Handler and route are copied
    // under the lock, so the test may replace either meanwhile.
    ScriptedResponse respond(const RecordedRequest& request) {
        std::function<ScriptedResponse(const RecordedRequest&)> current;
        {
            QMutexLocker lock(&mutex);
            recorded.append(request);
            current = handler;
            if (!current) {
                const qsizetype query = request.path.indexOf('?');
                const auto route = routes.constFind(query < 0 ? request.path : request.path.left(query));
                return route == routes.constEnd() ? notFound() : *route;
            }
        }
        return current(request);  // outside the lock: the handler may read the record
    }
};

}  // namespace

// Adds nothing to the state; the file-local classes can work on a ServerState& without naming the
// nested type.
class HttpsTestServer::Impl : public ServerState {};

namespace {

// One accepted connection: reads requests, answers each as scripted, keeps the connection for the
// next request unless the response ends it.
class Connection final : public QObject {
public:
    Connection(QSslSocket* socket, ServerState& server, QObject* parent)
        : QObject(parent), m_socket(socket), m_server(server) {
        // The socket becomes a child, so deleting the connection deletes it too.
        socket->setParent(this);
        connect(socket, &QSslSocket::readyRead, this, &Connection::onReadyRead);
        // pump() returns when the send window is full and relies on this signal to be called again
        // as the socket drains.
        connect(socket, &QSslSocket::encryptedBytesWritten, this, &Connection::pump);
        connect(socket, &QSslSocket::disconnected, this, &QObject::deleteLater);
        // Covers errors that leave the socket unconnected without a disconnected signal. Where
        // both arrive, the second deleteLater() does no harm.
        connect(socket, &QSslSocket::errorOccurred, this, [this] {
            if (m_socket->state() == QAbstractSocket::UnconnectedState) deleteLater();
        });
        m_paceTimer.setSingleShot(true);
        connect(&m_paceTimer, &QTimer::timeout, this, &Connection::pump);
    }

private:
    // pump() writes only in the writing phase. Waiting covers the delay before the headers and the
    // pause of a slow start, both ended by a timer. Nothing leads out of stalled: such a request
    // gets no headers, is not in stalledCount(), and releaseStalled() does not wake it.
    enum class Phase { reading, waiting, writing, stalled, closing };

    void onReadyRead() {
        m_buffer += m_socket->readAll();
        // Bytes that arrive during a response are only buffered; finishResponse() takes them up
        // once the response is done.
        if (m_phase == Phase::reading) parseRequest();
    }

    // Consumes nothing until headers and body are complete: an early return leaves the buffer as
    // it was, and the next readyRead parses again from the start.
    void parseRequest() {
        const qsizetype headerEnd = m_buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0) return;
        const QList<QByteArray> lines = m_buffer.left(headerEnd).split('\n');
        RecordedRequest request;
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        if (requestLine.size() != 3) {
            m_socket->abort();
            return;
        }
        request.method = requestLine[0];
        request.path = requestLine[1];
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon <= 0) continue;
            request.headers.emplaceBack(lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed());
        }
        // A missing Content-Length converts to 0, which means no body. The 4 added below is the
        // length of the blank line's "\r\n\r\n".
        const qint64 bodyLength = request.header("Content-Length").toLongLong();
        if (m_buffer.size() < headerEnd + 4 + bodyLength) return;  // wait for the rest of the body
        request.body = m_buffer.mid(headerEnd + 4, bodyLength);
        // Whatever remains belongs to the next request on this connection.
        m_buffer.remove(0, headerEnd + 4 + bodyLength);

        m_clientWantsClose = request.header("Connection").compare("close", Qt::CaseInsensitive) == 0;
        m_response = m_server.respond(request);
        m_headOnly = request.method == "HEAD";
        m_range = request.header("Range");
        m_ifRange = request.header("If-Range");

        if (m_response.stall) {
            m_phase = Phase::stalled;
            return;
        }
        m_phase = Phase::waiting;
        if (m_response.delayBeforeHeaders.count() > 0) {
            // With the connection as context, the timer does not fire into it after it has been
            // deleted.
            QTimer::singleShot(m_response.delayBeforeHeaders, this, &Connection::sendHeaders);
        } else {
            sendHeaders();
        }
    }

    // Settles status, range and length, writes the headers and resets the per-response state,
    // since a connection may serve many responses. The body is the half-open span from m_bodyFirst
    // to m_bodyEnd: "bytes=200-299" of 1000 bytes gives 200 and 300, status 206 and a
    // Content-Length of 100.
    void sendHeaders() {
        const ScriptedResponse& r = m_response;
        const qint64 size = r.fillerBodyBytes.value_or(r.body.size());
        int status = r.status;
        m_bodyFirst = 0;
        m_bodyEnd = size;
        HttpHeaders added;

        if (r.acceptRanges) {
            added.emplaceBack("Accept-Ranges", "bytes");
            ByteRange range;
            const RangeAnswer answer = m_range.isEmpty() || !ifRangeMatches(m_ifRange, r)
                                           ? RangeAnswer::full
                                           : parseRange(m_range, size, range);
            if (answer == RangeAnswer::partial) {
                status = 206;
                m_bodyFirst = range.first;
                m_bodyEnd = range.last + 1;
                added.emplaceBack("Content-Range", "bytes " + QByteArray::number(range.first) + '-' +
                                                       QByteArray::number(range.last) + '/' + QByteArray::number(size));
            } else if (answer == RangeAnswer::unsatisfiable) {
                status = 416;
                m_bodyEnd = 0;
                added.emplaceBack("Content-Range", "bytes */" + QByteArray::number(size));
            }
        }
        if (!r.etag.isEmpty()) added.emplaceBack("ETag", r.etag);
        if (!r.lastModified.isEmpty()) added.emplaceBack("Last-Modified", r.lastModified);
        if (r.sendContentLength) added.emplaceBack("Content-Length", QByteArray::number(m_bodyEnd - m_bodyFirst));
        // Without a Content-Length the client can recognise the end of the body only by the close,
        // and a scripted cut needs the close as well.
        m_closeAtEnd = m_clientWantsClose || !r.sendContentLength || r.closeAfterBodyBytes.has_value();
        if (m_closeAtEnd) added.emplaceBack("Connection", "close");
        // Comes after Content-Length was computed, so a HEAD response announces the length a GET
        // would have while sending no body.
        if (m_headOnly) m_bodyEnd = m_bodyFirst;

        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
        for (const auto& [name, value] : added + r.headers) head += name + ": " + value + "\r\n";
        head += "\r\n";
        m_socket->write(head);

        m_sent = 0;
        m_pacedBefore = 0;
        m_limit = m_bodyEnd - m_bodyFirst;
        {
            QMutexLocker lock(&m_server.mutex);
            // Remembers the count at the start of this response: earlier releases do not lift its
            // stall, but one made before the stall point is reached does.
            m_releaseSeen = m_server.releases;
        }
        m_stallAt = r.stallAfterBodyBytes;
        // Content-Length has already been sent for the whole span, so the client sees a truncated
        // body: with 1000 announced and a cut at 400, the connection closes after 400.
        if (r.closeAfterBodyBytes) m_limit = std::min(m_limit, std::max<qint64>(0, *r.closeAfterBodyBytes));
        m_slowStartAt = r.slowStart.count() > 0 ? std::optional<qint64>(slowStartBytes) : std::nullopt;
        m_paceClock.start();
        m_phase = Phase::writing;
        pump();
    }

    // The pause of a slow start is over: the body goes on, paced from here.
    void endSlowStart() {
        // Restarts the pace account, so the pause earns no credit. At 100000 bytes per second, a
        // pause of 2 s would otherwise allow a burst of 200000 bytes.
        m_pacedBefore = m_sent;
        m_paceClock.start();
        m_phase = Phase::writing;
        pump();
    }

public:
    // Hands the next piece of the body to the socket, as the socket drains and the pace allows.
    void pump() {
        // Calls come from the draining socket, the pace timer and releaseStalled() at arbitrary
        // times, so those outside the writing phase must do nothing.
        if (m_phase != Phase::writing) return;
        while (m_sent < m_limit) {
            // A stall point at or beyond m_limit has no effect, because the loop ends first.
            if (m_stallAt && m_sent >= *m_stallAt) {
                QMutexLocker lock(&m_server.mutex);
                if (m_server.releases == m_releaseSeen) {
                    // Counted once per stall, although pump() may be called repeatedly while the
                    // response is held.
                    if (!m_countedStalled) ++m_server.stalled;
                    m_countedStalled = true;
                    return;  // releaseStalled() pumps again
                }
                if (m_countedStalled) --m_server.stalled;
                m_countedStalled = false;
                m_stallAt.reset();
            }
            if (m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite() >= sendWindow) return;
            qint64 allowed = m_limit - m_sent;
            if (m_response.bytesPerSecond > 0) {
                // Bytes the rate permits so far, one tick ahead. At 100000 bytes per second this
                // is 2000 at the start and 12000 after 100 ms; what was sent since the clock
                // started is then subtracted.
                const qint64 due = m_response.bytesPerSecond * (m_paceClock.elapsed() + pacingTick.count()) / 1000;
                allowed = std::min(allowed, due - (m_sent - m_pacedBefore));
                if (allowed <= 0) {
                    // An active timer is left alone, since restarting it on every socket signal
                    // would keep pushing the tick back.
                    if (!m_paceTimer.isActive()) m_paceTimer.start(pacingTick);
                    return;
                }
            }
            if (const auto& link = m_response.link) {
                // What the link has carried may not run ahead of its rate; an idle link saves up no
                // more than one tick.
                const auto since = std::chrono::steady_clock::now() - link->since;
                const qint64 due = link->bytesPerSecond *
                                   std::chrono::duration_cast<std::chrono::milliseconds>(since + pacingTick).count() /
                                   1000;
                // The floor lies two ticks below due because due already includes one tick in
                // advance. At 1000000 bytes per second a tick is 20000 bytes, so after any idle
                // time at most 40000 may go out at once.
                link->sent = std::max(link->sent, due - 2 * link->bytesPerSecond * pacingTick.count() / 1000);
                allowed = std::min(allowed, due - link->sent);
                if (allowed <= 0) {
                    if (!m_paceTimer.isActive()) m_paceTimer.start(pacingTick);
                    return;
                }
            }
            if (m_slowStartAt && m_sent >= *m_slowStartAt) {
                // Cleared first, so the pause happens once per response; the waiting phase keeps
                // other pump() calls out until endSlowStart().
                m_slowStartAt.reset();
                m_phase = Phase::waiting;
                QTimer::singleShot(m_response.slowStart, this, &Connection::endSlowStart);
                return;
            }
            // Pieces are cut to end exactly at a stall or slow-start point. Unpaced, a stall at
            // 100000 is reached with writes of 65536 and 34464 bytes.
            qint64 n = std::min(allowed, chunkSize);
            if (m_stallAt) n = std::min(n, *m_stallAt - m_sent);
            if (m_slowStartAt) n = std::min(n, *m_slowStartAt - m_sent);
            if (m_response.fillerBodyBytes) {
                // One shared buffer serves every filler body, so a huge body costs no memory of
                // its size.
                static const QByteArray filler(chunkSize, 'x');
                m_socket->write(filler.constData(), n);
            } else {
                m_socket->write(m_response.body.constData() + m_bodyFirst + m_sent, n);
            }
            m_sent += n;
            if (m_response.link) m_response.link->sent += n;
        }
        // Reached at once when there is nothing to send, as for HEAD or an empty body.
        finishResponse();
    }

private:
    void finishResponse() {
        if (m_closeAtEnd) {
            m_phase = Phase::closing;
            m_socket->disconnectFromHost();  // after what is queued has gone out
            return;
        }
        m_phase = Phase::reading;
        m_response = {};
        // A request already in the buffer may bring no further readyRead, so it must be parsed
        // from here. Going through the event loop avoids recursion from parseRequest() back into
        // itself.
        if (!m_buffer.isEmpty()) QTimer::singleShot(0, this, &Connection::parseRequest);
    }

    QSslSocket* m_socket;
    ServerState& m_server;
    Phase m_phase = Phase::reading;
    QByteArray m_buffer;

    ScriptedResponse m_response;
    QByteArray m_range;
    QByteArray m_ifRange;
    bool m_headOnly = false;
    bool m_clientWantsClose = false;
    bool m_closeAtEnd = false;
    qint64 m_bodyFirst = 0;
    qint64 m_bodyEnd = 0;
    qint64 m_sent = 0;
    // Body bytes to send in this response, counted from m_bodyFirst like m_sent.
    qint64 m_limit = 0;
    QElapsedTimer m_paceClock;
    qint64 m_pacedBefore = 0;             // body bytes sent before the pace clock started
    std::optional<qint64> m_slowStartAt;  // where the slow start's pause comes
    QTimer m_paceTimer;
    std::optional<qint64> m_stallAt;
    quint64 m_releaseSeen = 0;
    // True while this connection is included in the server's stalled count; pump() or the
    // destructor must take it out again.
    bool m_countedStalled = false;

public:
    // A client that leaves during a stall must not stay in the count.
    ~Connection() override {
        if (!m_countedStalled) return;
        QMutexLocker lock(&m_server.mutex);
        --m_server.stalled;
    }
};

class Listener final : public QTcpServer {
public:
    explicit Listener(ServerState& server) : m_server(server) {}

protected:
    void incomingConnection(qintptr descriptor) override {
        auto* socket = new QSslSocket;
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setSslConfiguration(m_server.tls);
        // The listener is the parent: releaseStalled() finds connections among its children, and
        // they are deleted with it.
        new Connection(socket, m_server, this);
        {
            QMutexLocker lock(&m_server.mutex);
            // Counts accepted TCP connections before the TLS handshake, so those whose handshake
            // fails are included.
            ++m_server.connections;
        }
        socket->startServerEncryption();
    }

private:
    ServerState& m_server;
};

class ServerThread final : public QThread {
public:
    explicit ServerThread(ServerState& server) : m_server(server) {}
    // Released once on each path through run(), also on failure, so the constructor does not sit
    // out its timeout.
    QSemaphore listening;

protected:
    void run() override {
        // Must come before the listener exists, because a socket stays in the namespace it was
        // created in.
        if (!m_server.options.networkNamespace.isEmpty() && !enterNamespace()) {
            listening.release();
            return;
        }
        {
            Listener listener(m_server);  // its connections are its children and end with it
            if (listener.listen(m_server.options.address, m_server.options.port)) {
                // Read back from the listener, since a requested port of 0 lets the system choose
                // one.
                m_server.port = listener.serverPort();
                m_server.listener = &listener;
            } else {
                m_server.startError = listener.errorString();
            }
            listening.release();
            if (m_server.port != 0) exec();
            // Clearing the pointer under the lock stops releaseStalled() from posting to a dying
            // listener. The lock is declared after the listener and so released before it is
            // destroyed; connection destructors that take the same mutex would otherwise deadlock.
            QMutexLocker lock(&m_server.mutex);
            m_server.listener = nullptr;
        }
    }

private:
    // Only this thread changes namespace; sockets it creates from now on live in the new one.
    bool enterNamespace() {
        const QByteArray path = m_server.options.networkNamespace.toLocal8Bit();
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            m_server.startError = QStringLiteral("entering ") + m_server.options.networkNamespace +
                                  QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
            if (fd >= 0) ::close(fd);
            return false;
        }
        ::close(fd);
        return true;
    }

    ServerState& m_server;
};

}  // namespace

HttpsTestServer::HttpsTestServer() : HttpsTestServer(Options{}) {}

HttpsTestServer::HttpsTestServer(Options options) : d(std::make_unique<Impl>()) {
    d->options = std::move(options);
    QStringList names{QStringLiteral("localhost"), QStringLiteral("127.0.0.1")};
    const QHostAddress& address = d->options.address;
    if (address != QHostAddress::LocalHost && address != QHostAddress::Any && address != QHostAddress::AnyIPv4) {
        names.append(address.toString());
    }
    names += d->options.extraSubjectAltNames;
    // Credentials given in the options win; the collected names and untrustedCertificate then have
    // no effect.
    const ServerCredentials credentials = d->options.credentials
                                              ? *d->options.credentials
                                              : issueServerCertificate(names, !d->options.untrustedCertificate);

    d->tls = QSslConfiguration::defaultConfiguration();
    d->tls.setLocalCertificateChain(QList<QSslCertificate>{credentials.certificate} + credentials.chain);
    d->tls.setPrivateKey(credentials.privateKey);
    d->tls.setPeerVerifyMode(QSslSocket::VerifyNone);  // no client certificates
    d->tls.setProtocol(QSsl::TlsV1_2OrLater);

    auto thread = std::make_unique<ServerThread>(*d);
    thread->setObjectName(QStringLiteral("HttpsTestServer"));
    thread->start();
    const bool started = thread->listening.tryAcquire(1, 10000);
    // Kept even after a failed start, because the destructor always quits and waits for the
    // thread.
    d->thread = std::move(thread);
    if (!started || d->port == 0) {
        ADD_FAILURE() << "HTTPS test server did not start: " << d->startError.toStdString();
    }
}

HttpsTestServer::~HttpsTestServer() {
    d->thread->quit();
    // The thread uses the shared state by reference, so it has to end before d is destroyed;
    // terminating it is the last resort.
    if (!d->thread->wait(10000)) {
        ADD_FAILURE() << "HTTPS test server thread did not stop";
        d->thread->terminate();
        d->thread->wait(5000);
    }
}

quint16 HttpsTestServer::port() const {
    return d->port;
}

QUrl HttpsTestServer::url(const QString& path) const {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    const QHostAddress& address = d->options.address;
    const bool loopback =
        address == QHostAddress::LocalHost || address == QHostAddress::Any || address == QHostAddress::AnyIPv4;
    // The address itself, not "localhost": a name that resolves to both ::1 and 127.0.0.1 makes the
    // client race two connections, and it may then send a request twice.
    url.setHost(loopback ? QStringLiteral("127.0.0.1") : address.toString());
    url.setPort(d->port);
    // The query is set separately because setPath() would encode the question mark as part of the
    // path.
    const qsizetype query = path.indexOf(QLatin1Char('?'));
    url.setPath(query < 0 ? path : path.left(query));
    if (query >= 0) url.setQuery(path.mid(query + 1));
    return url;
}

// Replaces an earlier response for the same path. The path must be given without a query, since
// lookups strip it.
void HttpsTestServer::route(const QByteArray& path, ScriptedResponse response) {
    QMutexLocker lock(&d->mutex);
    d->routes.insert(path, std::move(response));
}

// Once set, the handler answers all requests and runs on the server thread; an empty function
// brings the routes back.
void HttpsTestServer::setHandler(std::function<ScriptedResponse(const RecordedRequest&)> handler) {
    QMutexLocker lock(&d->mutex);
    d->handler = std::move(handler);
}

QList<RecordedRequest> HttpsTestServer::requests() const {
    QMutexLocker lock(&d->mutex);
    return d->recorded;
}

int HttpsTestServer::connectionCount() const {
    QMutexLocker lock(&d->mutex);
    return d->connections;
}

int HttpsTestServer::stalledCount() const {
    QMutexLocker lock(&d->mutex);
    return d->stalled;
}

void HttpsTestServer::releaseStalled() {
    QMutexLocker lock(&d->mutex);
    // A counter rather than a flag, so responses started after this call stall again at their own
    // stall points.
    ++d->releases;
    if (!d->listener) return;
    // Sockets and timers may only be used on the server thread. Queuing also matters because
    // pump() takes the mutex held here.
    QMetaObject::invokeMethod(
        d->listener,
        [listener = d->listener] {
            // Connection has no meta-object of its own, so findChildren cannot tell it from the
            // server's other children.
            for (QObject* child : listener->children()) {
                if (auto* connection = dynamic_cast<Connection*>(child)) connection->pump();
            }
        },
        Qt::QueuedConnection);
}

}  // namespace kelpa::test
