// The collector program driven over loopback HTTPS by a real client.
#include "testing/CoroTest.h"
#include "testserver/HttpsTestServer.h"
#include "testserver/TestCertificates.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>

using namespace kelpa::test;

namespace {

// These 32 characters are the HMAC key as they stand. They are also valid hex digits, so decoding
// them as hex gives another key of 16 bytes, which one of the refused cases uses.
const QByteArray kSigningKey = "0123456789abcdef0123456789abcdef";

// A file that does not exist reads as empty, so a test may ask for the events before any event was
// recorded.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A short write counts as failure. The file is closed when the function returns, so a process
// started afterwards finds the bytes on disk.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The last line feed leaves an empty piece after split(), which is skipped: "{}\n" gives one
// object. A line that is no JSON object still counts, as an empty object, so a comparison of sizes
// counts the lines written.
QList<QJsonObject> jsonLines(const QString& path) {
    QList<QJsonObject> lines;
    for (const QByteArray& line : readAll(path).split('\n'))
        if (!line.isEmpty()) lines << QJsonDocument::fromJson(line).object();
    return lines;
}

// Upper case without braces is the one form of a UUID that these tests see accepted; lower case
// and braces are each refused with 400.
QByteArray newRequestId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toLatin1();
}

// HMAC-SHA256 over the text of the request id alone, as 64 lower-case hex digits. The body is not
// covered, so a test can change the body and keep a valid signature.
QByteArray sign(const QByteArray& requestId) {
    return QMessageAuthenticationCode::hash(requestId, kSigningKey, QCryptographicHash::Sha256).toHex();
}

// A set of parameters the collector accepts, from which the tests add, change or remove single
// members. The session id is written as a double because it does not fit 32 bits; it is below
// 2^53, so a double holds it exactly.
QJsonObject commonParams() {
    return {{QStringLiteral("engagement_time_msec"), 100},
            {QStringLiteral("session_id"), 17663412340042.0},
            {QStringLiteral("platform"), QStringLiteral("mac_x64")},
            {QStringLiteral("os_version"), QStringLiteral("Linux 6.1")},
            {QStringLiteral("device_id"), QStringLiteral("ab12")},
            {QStringLiteral("brand"), QStringLiteral("global")},
            {QStringLiteral("installer_version"), QStringLiteral("0.1.0")}};
}

// Two top-level members and one event are what the collector takes: a third member or a second
// event is answered 400.
QJsonObject document(const QJsonObject& params) {
    return {{QStringLiteral("client_id"), QStringLiteral("ab12")},
            {QStringLiteral("events"),
             QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("installer_launched")},
                                    {QStringLiteral("params"), params}}}}};
}

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// With its defaults this is a request the collector accepts, so a test changes just the field it
// is about. The initialisers run for each new object, which gives every Post{} its own request id;
// a copy keeps the id and so acts as a retry.
struct Post {
    QByteArray requestId = newRequestId();
    QByteArray signature;  // empty: the right one
    QByteArray contentType = "application/json";
    QByteArray body = compact(document(commonParams()));
    QByteArray path = "/v1/installer/collect";
    QByteArray method = "POST";
};

// Each test gets its own collector process, folder and port. A test starts the collector itself,
// because the extra arguments differ, and can then call send().
class CollectorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(work.isValid()); }

    // Runs after a failed assertion too, so no collector outlives its test. The pointer is null
    // when the start failed before the process was created. Waiting after the kill makes sure
    // nothing writes into the folder while it is being removed.
    void TearDown() override {
        if (collector) {
            collector->kill();
            collector->waitForFinished(5000);
        }
    }

    // Starts the collector with the given extra arguments and waits for its port.
    void startCollector(const QStringList& extra = {}) {
        // The certificate names the IP address because the client connects to the address and Qt
        // checks the peer's name against it.
        const ServerCredentials credentials = issueServerCertificate({QStringLiteral("127.0.0.1")});
        ASSERT_TRUE(writeFile(work.filePath(QStringLiteral("cert.pem")), credentials.certificate.toPem()));
        ASSERT_TRUE(writeFile(work.filePath(QStringLiteral("key.pem")), credentials.privateKey.toPem()));
        // The file ends in a line feed, while sign() uses the key without it. Requests are
        // accepted only if the collector leaves the line feed out of the key.
        ASSERT_TRUE(writeFile(work.filePath(QStringLiteral("signing.key")), kSigningKey + '\n'));
        collector = std::make_unique<QProcess>();
        collector->start(
            QStringLiteral(KELPA_COLLECTOR_BINARY),
            QStringList{QStringLiteral("--certificate"), work.filePath(QStringLiteral("cert.pem")),
                        QStringLiteral("--private-key"), work.filePath(QStringLiteral("key.pem")),
                        QStringLiteral("--signing-key-file"), work.filePath(QStringLiteral("signing.key")),
                        QStringLiteral("--events"), eventsFile(), QStringLiteral("--requests"), requestsFile()} +
                extra);
        // The exit of the process ends the wait as well, so a collector that refuses its arguments
        // fails the test at once, with its error output shown below.
        ASSERT_TRUE(spinUntil([&] { return collector->canReadLine() || collector->state() == QProcess::NotRunning; }));
        const QString line = QString::fromUtf8(collector->readLine());
        // No port is passed by this function, so the announced line is where the test learns it: a
        // line ending in ":40123" gives 40123. The anchors refuse any other text on that line.
        const auto match = QRegularExpression(QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)\\n$")).match(line);
        // A fatal failure leaves only this function, not the test that called it. Callers
        // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with port 0.
        ASSERT_TRUE(match.hasMatch()) << line.toStdString() << collector->readAllStandardError().toStdString();
        port = match.captured(1).toUShort();
    }

    // Sends one request and returns the status (0 when no HTTP answer came).
    int send(const Post& post) {
        QNetworkRequest request(
            QUrl(QStringLiteral("https://127.0.0.1:%1").arg(port) + QString::fromLatin1(post.path)));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // This replaces the system's authorities for the request, and certificate errors are not
        // ignored. A collector with a certificate from elsewhere would give status 0.
        tls.setCaCertificates({testCertificateAuthority().certificate});
        request.setSslConfiguration(tls);
        request.setRawHeader("RequestID", post.requestId);
        // Signing happens here and not in Post, so a request id changed by a test still gets its
        // matching signature.
        request.setRawHeader("Signature", post.signature.isEmpty() ? sign(post.requestId) : post.signature);
        request.setRawHeader("Content-Type", post.contentType);
        // A custom request lets the method be any text, and a GET carries the body too.
        QNetworkReply* reply = network.sendCustomRequest(request, post.method, post.body);
        EXPECT_TRUE(spinUntil([&] { return reply->isFinished(); }));
        // Without an HTTP answer the attribute is an invalid QVariant, and toInt() turns that into
        // 0.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->deleteLater();
        return status;
    }

    QString eventsFile() const { return work.filePath(QStringLiteral("events.jsonl")); }
    QString requestsFile() const { return work.filePath(QStringLiteral("requests.jsonl")); }

    // Declared before the process and so destroyed after it: the folder is removed once the
    // QProcess is gone.
    QTemporaryDir work;
    std::unique_ptr<QProcess> collector;
    quint16 port = 0;
    QNetworkAccessManager network;
};

TEST_F(CollectorTest, AcceptedEventIsOneJsonLine) {
    ASSERT_NO_FATAL_FAILURE(startCollector());
    // The added member is one that commonParams() lacks, which shows that further parameters are
    // accepted and recorded as sent.
    Post post;
    QJsonObject params = commonParams();
    params.insert(QStringLiteral("campaign_id"), QStringLiteral("spring"));
    post.body = compact(document(params));
    ASSERT_EQ(send(post), 200);
    Post second;
    ASSERT_EQ(send(second), 200);

    // The file is read right after the answer, with no wait, so an event has to be in the file by
    // the time its 200 arrives.
    const QList<QJsonObject> events = jsonLines(eventsFile());
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[0].value(QLatin1String("request_id")).toString().toLatin1(), post.requestId);
    EXPECT_EQ(events[0].value(QLatin1String("client_id")).toString(), QStringLiteral("ab12"));
    EXPECT_EQ(events[0].value(QLatin1String("name")).toString(), QStringLiteral("installer_launched"));
    EXPECT_EQ(events[0].value(QLatin1String("params")).toObject(), params);
    EXPECT_EQ(events[1].value(QLatin1String("request_id")).toString().toLatin1(), second.requestId);
    // Counting the raw line feeds shows what jsonLines() would let pass: that the last line is
    // terminated too and no blank lines lie between.
    EXPECT_EQ(readAll(eventsFile()).count('\n'), 2);
}

TEST_F(CollectorTest, RefusedRequestsAreNotRecordedAsEvents) {
    ASSERT_NO_FATAL_FAILURE(startCollector());
    struct Case {
        const char* name;
        Post post;
        int status;
    };
    // Applies one change to an otherwise acceptable request, so the status can be traced to that
    // change.
    auto with = [](auto change) {
        Post post;
        change(post);
        return post;
    };
    // Changes the parameters and rebuilds the body. The signature stays valid, as it covers only
    // the request id.
    auto withParams = [&](auto change) {
        QJsonObject params = commonParams();
        change(params);
        return with([&](Post& p) { p.body = compact(document(params)); });
    };
    // A changed request id is signed anew by send(), so those two cases get 400 for the form of
    // the id and not 401. The cases that set a signature themselves keep the id in its accepted
    // form.
    const Case cases[] = {
        {"signature of another id", with([](Post& p) { p.signature = sign(newRequestId()); }), 401},
        {"signature in upper case", with([](Post& p) { p.signature = sign(p.requestId).toUpper(); }), 401},
        {"signature with the key as bytes of its hex value", with([](Post& p) {
             // Decoding the 32 hex digits gives 16 bytes and thus another HMAC. The 401 shows that
             // the key file is taken as text.
             p.signature = QMessageAuthenticationCode::hash(p.requestId, QByteArray::fromHex(kSigningKey),
                                                            QCryptographicHash::Sha256)
                               .toHex();
         }),
         401},
        {"request id in lower case", with([](Post& p) { p.requestId = p.requestId.toLower(); }), 400},
        {"request id in braces", with([](Post& p) { p.requestId = '{' + p.requestId + '}'; }), 400},
        {"no JSON content type", with([](Post& p) { p.contentType = "text/plain"; }), 415},
        {"not JSON", with([](Post& p) { p.body = "{\"client_id\":"; }), 400},
        {"third top-level member", with([](Post& p) {
             QJsonObject d = document(commonParams());
             d.insert(QStringLiteral("extra"), 1);
             p.body = compact(d);
         }),
         400},
        {"two events", with([](Post& p) {
             QJsonObject d = document(commonParams());
             QJsonArray events = d.value(QLatin1String("events")).toArray();
             events.append(events.at(0));
             // toArray() returned a copy, so the longer array has to be put back; insert()
             // replaces the value under the existing name.
             d.insert(QStringLiteral("events"), events);
             p.body = compact(d);
         }),
         400},
        {"platform of the machine",
         withParams([](QJsonObject& p) { p.insert(QStringLiteral("platform"), QStringLiteral("mac_arm64")); }), 400},
        {"session id as text",
         withParams([](QJsonObject& p) { p.insert(QStringLiteral("session_id"), QStringLiteral("17")); }), 400},
        {"engagement time not 100",
         withParams([](QJsonObject& p) { p.insert(QStringLiteral("engagement_time_msec"), 99); }), 400},
        {"no brand", withParams([](QJsonObject& p) { p.remove(QStringLiteral("brand")); }), 400},
        {"no installer version", withParams([](QJsonObject& p) { p.remove(QStringLiteral("installer_version")); }),
         400},
        {"other path", with([](Post& p) { p.path = "/v1/installer/collect/x"; }), 404},
        {"GET", with([](Post& p) { p.method = "GET"; }), 405},
    };
    // A mismatch does not stop the loop, so one run shows every wrong status, and the count of
    // request lines below still has its meaning.
    for (const Case& c : cases) EXPECT_EQ(send(c.post), c.status) << c.name;
    EXPECT_TRUE(jsonLines(eventsFile()).isEmpty());
    // Refused requests leave no event but do leave a request line each, whatever the reason for
    // the refusal.
    EXPECT_EQ(jsonLines(requestsFile()).size(), std::size(cases));
    // The key never appears in what the collector prints or records.
    EXPECT_FALSE(collector->readAll().contains(kSigningKey));
    // readAll() above reads the standard output channel only, so the error channel needs its own
    // check.
    EXPECT_FALSE(collector->readAllStandardError().contains(kSigningKey));
    EXPECT_FALSE(readAll(requestsFile()).contains(kSigningKey));
}

TEST_F(CollectorTest, AnswersFiveHundredAsOftenAsTold) {
    ASSERT_NO_FATAL_FAILURE(startCollector({QStringLiteral("--fail-each-event"), QStringLiteral("3")}));
    Post first;
    Post second;
    // The two ids take turns. A counter shared by both would be used up after three requests in
    // all, and the fourth would get 200; six times 500 shows one counter per id.
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(send(first), 500);
        EXPECT_EQ(send(second), 500);
    }
    EXPECT_EQ(send(first), 200);
    EXPECT_EQ(send(second), 200);
    // A bad signature is still refused as such while failures are being injected.
    Post forged;
    // The length and alphabet are those of a real signature, so only its value is wrong. The id is
    // new and would have three failures ahead, so 401 shows that the signature is checked before a
    // failure is injected.
    forged.signature = QByteArray(64, 'a');
    EXPECT_EQ(send(forged), 401);

    ASSERT_EQ(jsonLines(eventsFile()).size(), 2);
    QList<int> statuses;
    // The lines of the two ids are mixed in the file, so only those of the first are kept. They
    // stand in the order of the answers.
    for (const QJsonObject& line : jsonLines(requestsFile()))
        if (line.value(QLatin1String("request_id")).toString().toLatin1() == first.requestId)
            statuses << line.value(QLatin1String("status")).toInt();
    EXPECT_EQ(statuses, (QList<int>{500, 500, 500, 200}));
}

TEST_F(CollectorTest, FailFirstCountsOverAllEvents) {
    ASSERT_NO_FATAL_FAILURE(startCollector({QStringLiteral("--fail-first"), QStringLiteral("2")}));
    // Each Post{} has a new id, so the two failures are spent by different events. Counted per id,
    // as with --fail-each-event, all three requests would be answered 500.
    EXPECT_EQ(send(Post{}), 500);
    EXPECT_EQ(send(Post{}), 500);
    EXPECT_EQ(send(Post{}), 200);
    EXPECT_EQ(jsonLines(eventsFile()).size(), 1);
}

}  // namespace

namespace {

// A client socket that trusts the test CA, connected (and with TLS, encrypted) to the collector.
std::unique_ptr<QSslSocket> openClient(quint16 port, bool tls = true) {
    auto socket = std::make_unique<QSslSocket>();
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates({testCertificateAuthority().certificate});
    socket->setSslConfiguration(config);
    // Both calls only begin to connect. A caller that needs TLS waits for isEncrypted() before it
    // relies on it; without TLS the collector sees a connection whose handshake never starts.
    if (tls) {
        socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    } else {
        socket->connectToHost(QStringLiteral("127.0.0.1"), port);
    }
    return socket;
}

// Written by hand because a test needs to announce a body length that differs from what it sends.
// The text ends with the blank line, and the caller adds the body or leaves it out.
QByteArray head(const Post& post, qint64 contentLength) {
    return post.method + ' ' + post.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRequestID: " + post.requestId +
           "\r\nSignature: " + (post.signature.isEmpty() ? sign(post.requestId) : post.signature) +
           "\r\nContent-Type: " + post.contentType + "\r\nContent-Length: " + QByteArray::number(contentLength) +
           "\r\n\r\n";
}

}  // namespace

// A retried request (same RequestID, same body: its answer was lost) is answered 200 and recorded
// once; another body under a recorded RequestID is refused. A request answered 500 was not
// recorded, so its retry is the first record.
TEST_F(CollectorTest, EachRequestIdIsRecordedOnce) {
    ASSERT_NO_FATAL_FAILURE(startCollector({QStringLiteral("--fail-each-event"), QStringLiteral("1")}));
    Post post;
    EXPECT_EQ(send(post), 500);
    EXPECT_EQ(send(post), 200);
    EXPECT_EQ(send(post), 200);
    // The copy keeps the request id, and with it a valid signature, so the 409 comes from the
    // changed body alone.
    Post replayed = post;
    QJsonObject params = commonParams();
    params.insert(QStringLiteral("campaign_id"), QStringLiteral("forged"));
    replayed.body = compact(document(params));
    EXPECT_EQ(send(replayed), 409);
    // The refused body has not taken the place of the recorded one: the first body still counts as
    // a repeat.
    EXPECT_EQ(send(post), 200);

    const QList<QJsonObject> events = jsonLines(eventsFile());
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].value(QLatin1String("params")).toObject(), commonParams());
    QList<int> statuses;
    int repeated = 0;
    for (const QJsonObject& line : jsonLines(requestsFile())) {
        statuses << line.value(QLatin1String("status")).toInt();
        // A line without the flag reads as false. The two expected match the two 200 answers that
        // came after the recording one.
        repeated += line.value(QLatin1String("repeated")).toBool() ? 1 : 0;
    }
    EXPECT_EQ(statuses, (QList<int>{500, 200, 200, 409, 200}));
    EXPECT_EQ(repeated, 2);
}

// The head decides a forged request: it is answered at once, without waiting for the body it
// announces, and the connection is closed.
TEST_F(CollectorTest, AForgedRequestIsRefusedOnItsHead) {
    ASSERT_NO_FATAL_FAILURE(startCollector());
    Post forged;
    forged.signature = QByteArray(64, 'a');
    auto client = openClient(port);
    ASSERT_TRUE(spinUntil([&] { return client->isEncrypted(); }));
    // A million bytes are announced and none are sent. A collector that waited for them would give
    // no answer here.
    client->write(head(forged, 1000000));

    QByteArray answer;
    ASSERT_TRUE(spinUntil([&] {
        // Reading comes before the look at the state, so bytes that arrived together with the
        // close are still collected.
        answer += client->readAll();
        return client->state() == QAbstractSocket::UnconnectedState;
    }));
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 401 ")) << answer.constData();
    EXPECT_TRUE(jsonLines(eventsFile()).isEmpty());
    ASSERT_EQ(jsonLines(requestsFile()).size(), 1);
    EXPECT_EQ(jsonLines(requestsFile())[0].value(QLatin1String("status")).toInt(), 401);
}

// A connection, or a handshake, that stays quiet is closed after the idle time, and no longer
// counts against the bound: with room for three, the three quiet ones leave room for the next.
TEST_F(CollectorTest, QuietConnectionsAreClosed) {
    ASSERT_NO_FATAL_FAILURE(startCollector({QStringLiteral("--idle-timeout-ms"), QStringLiteral("300"),
                                            QStringLiteral("--max-connections"), QStringLiteral("3")}));
    auto encrypted = openClient(port);
    auto noHandshake = openClient(port, false);
    auto halfRequest = openClient(port);
    // The plain socket is left out of this wait, since it never encrypts. Together the three fill
    // the bound.
    ASSERT_TRUE(spinUntil([&] { return encrypted->isEncrypted() && halfRequest->isEncrypted(); }));
    halfRequest->write(head(Post{}, 100));  // a body that never comes

    // The client side closes none of them, so reaching this state means that the collector did.
    EXPECT_TRUE(spinUntil([&] {
        return encrypted->state() == QAbstractSocket::UnconnectedState &&
               noHandshake->state() == QAbstractSocket::UnconnectedState &&
               halfRequest->state() == QAbstractSocket::UnconnectedState;
    }));
    // This needs a fourth connection. If a closed one still held its place, the request would stay
    // in the listen queue and get no answer.
    EXPECT_EQ(send(Post{}), 200);
    EXPECT_EQ(jsonLines(eventsFile()).size(), 1);
}

// At most --max-connections are open at once, handshakes included; the next one waits in the
// listen queue until one closes, and is then served.
TEST_F(CollectorTest, ConnectionsAreBounded) {
    ASSERT_NO_FATAL_FAILURE(startCollector({QStringLiteral("--max-connections"), QStringLiteral("2")}));
    auto first = openClient(port);
    auto second = openClient(port);
    ASSERT_TRUE(spinUntil([&] { return first->isEncrypted() && second->isEncrypted(); }));

    // The system can complete the TCP connection while it is still in the listen queue, so being
    // connected proves nothing. Only the handshake shows that the collector took it.
    auto third = openClient(port);
    // Nothing to wait for here but the absence of a handshake: give it a moment to happen if it would.
    EXPECT_FALSE(spinUntil([&] { return third->isEncrypted(); }, std::chrono::milliseconds(500)));
    first->abort();
    ASSERT_TRUE(spinUntil([&] { return third->isEncrypted(); }));
    Post post;
    third->write(head(post, post.body.size()) + post.body);
    QByteArray answer;
    ASSERT_TRUE(spinUntil([&] {
        answer += third->readAll();
        // The blank line ends the head, so the status line is complete by then. The connection may
        // stay open after a 200, so a close is not waited for.
        return answer.contains("\r\n\r\n");
    }));
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200 ")) << answer.constData();
}
