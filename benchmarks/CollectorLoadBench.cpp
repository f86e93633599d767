// kelpa-collector-load: signed events sent to a running collector by concurrent senders, each on a
// kept-alive TLS connection of its own that sends its next event as soon as the previous one is
// answered (as many installers at once would, without their pauses). Prints the events answered 200
// per second and the median and 99th percentile answer times, measured after a warm-up second;
// exits non-zero when any answer is not 200. For benchmarks only (benchmarks/collector_load.sh).
//
//   kelpa-collector-load --port P --ca CA.pem --signing-key-file KEY [--senders 64] [--seconds 10]
//                        [--threads 4]
#include "RequestJudge.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// One instance lives on main's stack and every sender holds a reference to it, so main has to join
// the threads before it returns. The key, TLS settings, port, clock and window bounds are set
// before the first thread starts and only read afterwards, so they need no lock; the vector is
// guarded by the mutex and the counters are atomic.
struct Shared {
    QByteArray signingKey;
    QSslConfiguration tls;
    quint16 port = 0;
    QElapsedTimer clock;  // started before any sender
    qint64 windowStartNs = 0;
    qint64 windowEndNs = 0;
    std::mutex lock;
    std::vector<double> latenciesMs;  // of answers that arrived inside the window
    // Counts 200 answers inside the window only, whereas failed also counts those from the warm-up
    // and after the window.
    std::atomic<qint64> answeredOk{0};
    std::atomic<qint64> failed{0};
    std::atomic<int> running{0};
};

// The sequence number walks one session through the four actions in order and then starts over:
// sequence 5 gives 5 % 4 = 1, "download_started".
QByteArray body(qint64 session, int sequence) {
    static const char* actions[] = {"installer_launched", "download_started", "download_completed",
                                    "install_completed"};
    const QJsonObject params{{QStringLiteral("action"), QString::fromLatin1(actions[sequence % 4])},
                             {QStringLiteral("campaign_id"), QStringLiteral("load")},
                             {QStringLiteral("download_duration_sec"), 12},
                             {QStringLiteral("engagement_time_msec"), 100},
                             {QStringLiteral("session_id"), double(session)},
                             {QStringLiteral("platform"), QStringLiteral("mac_x64")},
                             {QStringLiteral("os_version"), QStringLiteral("Version 14.4 (Build 23E214)")},
                             {QStringLiteral("device_id"), QStringLiteral("load-device-%1").arg(session)},
                             {QStringLiteral("brand"), QStringLiteral("global")},
                             {QStringLiteral("installer_version"), QStringLiteral("1.0.0")}};
    const QJsonObject document{
        {QStringLiteral("client_id"), QStringLiteral("load-client")},
        {QStringLiteral("events"), QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("stub_install")},
                                                          {QStringLiteral("params"), params}}}}};
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

// One sender: one connection, one request in flight.
class Sender : public QObject {
public:
    // Has to run on the thread that will serve the sender, because m_socket has no parent and
    // belongs to the thread that constructs it.
    Sender(Shared& shared, qint64 session, QObject* parent) : QObject(parent), m_shared(shared), m_session(session) {
        m_socket.setSslConfiguration(shared.tls);
        // The first request waits for the TLS handshake; after that, each complete answer triggers
        // the next one.
        connect(&m_socket, &QSslSocket::encrypted, this, &Sender::sendNext);
        connect(&m_socket, &QIODevice::readyRead, this, &Sender::read);
        connect(&m_socket, &QAbstractSocket::errorOccurred, this, [this] {
            if (!m_done) std::fprintf(stderr, "sender: %s\n", qPrintable(m_socket.errorString()));
            finish(true);
        });
        m_socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), shared.port);
    }

private:
    void sendNext() {
        // The end is checked only before sending, so a request already in flight is still answered
        // before its sender stops.
        if (m_shared.clock.nsecsElapsed() >= m_shared.windowEndNs) return finish(false);
        const QByteArray requestId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toLatin1();
        const QByteArray payload = body(m_session, m_sequence++);
        // Taken after the body is built but before the signature is computed, so the measured time
        // includes signing.
        m_sentNs = m_shared.clock.nsecsElapsed();
        m_socket.write("POST /v1/installer/collect HTTP/1.1\r\nHost: collect\r\nRequestID: " + requestId +
                       "\r\nSignature: " + kelpa::collector::signatureOf(requestId, m_shared.signingKey) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(payload.size()) +
                       "\r\n\r\n" + payload);
    }

    // An answer may arrive in several pieces, so bytes gather in m_answer and nothing is decided
    // until the head and the whole body are there.
    void read() {
        m_answer += m_socket.readAll();
        const qsizetype headEnd = m_answer.indexOf("\r\n\r\n");
        if (headEnd < 0) return;
        const qsizetype lengthAt = m_answer.indexOf("Content-Length: ");
        // 16 is the length of "Content-Length: ". With the header at offset 100 and "27" as its
        // value, the digits start at 116, the carriage return is at 118, and mid(116, 2) yields
        // 27. Without the header the answer is taken to end at the blank line.
        const qsizetype length =
            lengthAt < 0 ? 0
                         : m_answer.mid(lengthAt + 16, m_answer.indexOf('\r', lengthAt) - lengthAt - 16).toLongLong();
        if (m_answer.size() < headEnd + 4 + length) return;
        const bool ok = m_answer.startsWith("HTTP/1.1 200 ");
        if (!ok) std::fprintf(stderr, "answer: %s\n", m_answer.left(headEnd).constData());
        m_answer.remove(0, headEnd + 4 + length);
        const qint64 now = m_shared.clock.nsecsElapsed();
        // Both ends must lie inside the window: a request sent at 0.99 s and answered at 1.01 s is
        // left out, as its time belongs partly to the warm-up.
        if (ok && m_sentNs >= m_shared.windowStartNs && now <= m_shared.windowEndNs) {
            m_shared.answeredOk.fetch_add(1);
            m_latencies.push_back(double(now - m_sentNs) / 1e6);
        }
        // A refused event does not end the sender; it is counted and the next one goes out on the
        // same connection.
        if (!ok) m_shared.failed.fetch_add(1);
        sendNext();
    }

    // Runs its work once. m_done is set before disconnecting, so an error raised while the
    // connection closes is neither printed nor counted.
    void finish(bool failed) {
        if (m_done) return;
        m_done = true;
        if (failed) m_shared.failed.fetch_add(1);
        {
            // Each sender keeps its times to itself and merges them once here, so the senders
            // don't contend for the lock while being measured.
            std::lock_guard<std::mutex> hold(m_shared.lock);
            m_shared.latenciesMs.insert(m_shared.latenciesMs.end(), m_latencies.begin(), m_latencies.end());
        }
        m_socket.disconnectFromHost();
        // fetch_sub returns the previous value, so only the last sender sees 1, and by then all
        // times are merged. The quit is queued because this runs on a worker thread, and so that
        // it still takes effect if it is posted before main enters exec.
        if (m_shared.running.fetch_sub(1) == 1)
            QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    }

    Shared& m_shared;
    QSslSocket m_socket;
    qint64 m_session;
    int m_sequence = 0;
    qint64 m_sentNs = 0;
    QByteArray m_answer;
    std::vector<double> m_latencies;
    bool m_done = false;
};

// Expects ascending input and picks the nearest rank without interpolating: for 100 values and p =
// 0.99, 98.01 + 0.5 truncates to index 98. No values give 0.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const size_t index = std::min(sorted.size() - 1, size_t(p * double(sorted.size() - 1) + 0.5));
    return sorted[index];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Collector port on 127.0.0.1."),
                                  QStringLiteral("port"));
    const QCommandLineOption ca(QStringLiteral("ca"), QStringLiteral("CA certificate the collector's is signed by."),
                                QStringLiteral("file"));
    const QCommandLineOption key(QStringLiteral("signing-key-file"), QStringLiteral("The signing key."),
                                 QStringLiteral("file"));
    const QCommandLineOption senders(QStringLiteral("senders"), QStringLiteral("Concurrent senders."),
                                     QStringLiteral("N"), QStringLiteral("64"));
    const QCommandLineOption seconds(QStringLiteral("seconds"), QStringLiteral("Measured seconds."),
                                     QStringLiteral("s"), QStringLiteral("10"));
    const QCommandLineOption threads(QStringLiteral("threads"), QStringLiteral("Sender threads."), QStringLiteral("N"),
                                     QStringLiteral("4"));
    parser.addOptions({port, ca, key, senders, seconds, threads});
    parser.process(app);

    Shared shared;
    shared.port = parser.value(port).toUShort();
    QFile keyFile(parser.value(key));
    if (!keyFile.open(QIODevice::ReadOnly)) return std::fprintf(stderr, "cannot read the signing key\n"), 2;
    shared.signingKey = keyFile.readAll().trimmed();
    shared.tls = QSslConfiguration::defaultConfiguration();
    // Replaces the default authorities, so the collector's certificate must chain to this CA.
    shared.tls.setCaCertificates(QSslCertificate::fromPath(parser.value(ca)));
    const int senderCount = std::max(1, parser.value(senders).toInt());
    // No thread is left without a sender: 2 senders with 4 threads asked for run on 2. The minimum
    // of one sender above keeps the clamp's bounds in order.
    const int threadCount = std::clamp(parser.value(threads).toInt(), 1, senderCount);
    shared.clock.start();
    shared.windowStartNs = 1'000'000'000;  // one warm-up second: handshakes, the database's first pages
    shared.windowEndNs = shared.windowStartNs + qint64(parser.value(seconds).toDouble() * 1e9);
    // Set to the full count before any thread starts, so a sender that fails early cannot bring it
    // to zero while others are still to be created.
    shared.running = senderCount;

    // Each thread runs its own event loop with its share of the senders.
    std::vector<std::unique_ptr<QThread>> workers;
    for (int t = 0; t < threadCount; ++t) {
        auto thread = std::make_unique<QThread>();
        // Lives in the worker thread, which makes the call below run there, and owns that thread's
        // senders, so they are destroyed with it when the thread finishes.
        auto* anchor = new QObject;
        anchor->moveToThread(thread.get());
        QObject::connect(thread.get(), &QThread::finished, anchor, &QObject::deleteLater);
        thread->start();
        QMetaObject::invokeMethod(anchor, [&shared, anchor, t, threadCount, senderCount] {
            // Deals the senders out in turn: with 6 senders on 4 threads, thread 0 gets 0 and 4,
            // thread 1 gets 1 and 5. Session numbers stay unique across threads.
            for (int s = t; s < senderCount; s += threadCount) new Sender(shared, 1000 + s, anchor);
        });
        workers.push_back(std::move(thread));
    }
    app.exec();
    // Once every thread has been waited for, nothing else touches shared, so the results below are
    // read without the lock.
    for (auto& thread : workers) {
        thread->quit();
        thread->wait();
    }
    std::vector<double> latencies = shared.latenciesMs;
    std::sort(latencies.begin(), latencies.end());
    const double window = double(shared.windowEndNs - shared.windowStartNs) / 1e9;
    std::printf("events/s %.0f p50_ms %.2f p99_ms %.2f answered %lld failed %lld senders %d\n",
                double(shared.answeredOk.load()) / window, percentile(latencies, 0.5), percentile(latencies, 0.99),
                static_cast<long long>(shared.answeredOk.load()), static_cast<long long>(shared.failed.load()),
                senderCount);
    return shared.failed.load() == 0 ? 0 : 1;
}
