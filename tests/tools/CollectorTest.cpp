// The collector program driven over loopback HTTPS by a real client, recording into an SQLite file
// or a PostgreSQL server of the test's own.
#include "EventStore.h"
#include "FunnelReport.h"
#include "PostgresCluster.h"
#include "testing/CoroTest.h"
#include "testserver/HttpsTestServer.h"
#include "testserver/TestCertificates.h"

#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <algorithm>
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

// The same RequestID and signature with another body: a replay, never a retry.
Post withAnotherBody(const Post& post) {
    Post other = post;
    QJsonObject params = commonParams();
    params.insert(QStringLiteral("campaign_id"), QStringLiteral("forged"));
    other.body = compact(document(params));
    return other;
}

class CollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(work.isValid());
        const ServerCredentials credentials = issueServerCertificate({QStringLiteral("127.0.0.1")});
        ASSERT_TRUE(writeFile(work.filePath(QStringLiteral("cert.pem")), credentials.certificate.toPem()));
        ASSERT_TRUE(writeFile(work.filePath(QStringLiteral("key.pem")), credentials.privateKey.toPem()));
        ASSERT_TRUE(writeFile(work.filePath(QStringLiteral("signing.key")), kSigningKey + '\n'));
    }

    void TearDown() override {
        for (const auto& collector : collectors) {
            collector->kill();
            collector->waitForFinished(5000);
        }
    }

    // Where the collectors record: the SQLite file unless a test names a server.
    virtual QStringList databaseArguments() const { return {QStringLiteral("--sqlite"), sqliteFile()}; }
    kelpa::collector::DatabaseOptions database() const {
        const QStringList arguments = databaseArguments();
        kelpa::collector::DatabaseOptions options;
        if (arguments.first() == QLatin1String("--sqlite")) options.sqliteFile = arguments.at(1);
        if (arguments.first() == QLatin1String("--postgresql")) options.postgresql = QUrl(arguments.at(1));
        return options;
    }

    // Starts one more collector with the given extra arguments and waits for its port; the first
    // one's port is `port`.
    void startCollector(const QStringList& extra = {}, quint16* started = nullptr) {
        auto collector = std::make_unique<QProcess>();
        const QString requests = collectors.empty()
                                     ? requestsFile()
                                     : work.filePath(QStringLiteral("requests-%1.jsonl").arg(collectors.size()));
        collector->start(QStringLiteral(KELPA_COLLECTOR_BINARY),
                         QStringList{QStringLiteral("--certificate"), work.filePath(QStringLiteral("cert.pem")),
                                     QStringLiteral("--private-key"), work.filePath(QStringLiteral("key.pem")),
                                     QStringLiteral("--signing-key-file"), work.filePath(QStringLiteral("signing.key")),
                                     QStringLiteral("--requests"), requests} +
                             databaseArguments() + extra);
        ASSERT_TRUE(spinUntil([&] { return collector->canReadLine() || collector->state() == QProcess::NotRunning; }));
        const QString line = QString::fromUtf8(collector->readLine());
        const auto match = QRegularExpression(QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)\\n$")).match(line);
        ASSERT_TRUE(match.hasMatch()) << line.toStdString() << collector->readAllStandardError().toStdString();
        const quint16 listening = match.captured(1).toUShort();
        if (collectors.empty()) port = listening;
        if (started) *started = listening;
        collectors.push_back(std::move(collector));
    }

    // Ends the only collector at once, as a crash would, and starts it again on the same database.
    void restartCollector(const QStringList& extra = {}) {
        collectors.front()->kill();
        ASSERT_TRUE(collectors.front()->waitForFinished(5000));
        collectors.erase(collectors.begin());
        ASSERT_NO_FATAL_FAILURE(startCollector(extra));
    }

    QNetworkReply* post(const Post& post, quint16 to) {
        QNetworkRequest request(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(to) + QString::fromLatin1(post.path)));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates({testCertificateAuthority().certificate});
        request.setSslConfiguration(tls);
        request.setRawHeader("RequestID", post.requestId);
        request.setRawHeader("Signature", post.signature.isEmpty() ? sign(post.requestId) : post.signature);
        request.setRawHeader("Content-Type", post.contentType);
        return network.sendCustomRequest(request, post.method, post.body);
    }

    // Sends the requests at once, each to its collector, and returns their statuses in the same
    // order (0 for a request that got no HTTP answer).
    QList<int> sendTogether(const QList<std::pair<quint16, Post>>& posts) {
        QList<QNetworkReply*> replies;
        for (const auto& [to, p] : posts) replies << post(p, to);
        EXPECT_TRUE(spinUntil(
            [&] { return std::all_of(replies.begin(), replies.end(), [](auto* r) { return r->isFinished(); }); }));
        QList<int> statuses;
        for (QNetworkReply* reply : replies) {
            statuses << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            reply->deleteLater();
        }
        return statuses;
    }

    // Sends one request and returns the status (0 when no HTTP answer came).
    int send(const Post& p) { return sendTogether({{port, p}}).first(); }

    QList<QJsonObject> storedEvents() const {
        QString error;
        const QList<QJsonObject> events = kelpa::collector::readEvents(database(), &error);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        return events;
    }

    // The RequestIDs in the database, sorted.
    QList<QByteArray> storedRequestIds() const {
        QList<QByteArray> ids;
        for (const QJsonObject& event : storedEvents())
            ids << event.value(QLatin1String("request_id")).toString().toLatin1();
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    QString sqliteFile() const { return work.filePath(QStringLiteral("events.sqlite")); }
    QString requestsFile() const { return work.filePath(QStringLiteral("requests.jsonl")); }

    QTemporaryDir work;
    std::vector<std::unique_ptr<QProcess>> collectors;
    quint16 port = 0;
    QNetworkAccessManager network;
};

// One row per event: the common parameters, the action and the campaign as columns, the event's
// parameters whole.
TEST_F(CollectorTest, AcceptedEventIsOneRow) {
    ASSERT_NO_FATAL_FAILURE(startCollector());
    Post post;
    QJsonObject params = commonParams();
    params.insert(QStringLiteral("campaign_id"), QStringLiteral("spring"));
    params.insert(QStringLiteral("action"), QStringLiteral("download_started"));
    params.insert(QStringLiteral("file_size_mb"), QStringLiteral("1.5"));
    post.body = compact(document(params));
    ASSERT_EQ(send(post), 200);
    Post second;
    ASSERT_EQ(send(second), 200);

    const QList<QJsonObject> events = storedEvents();
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[0].value(QLatin1String("request_id")).toString().toLatin1(), post.requestId);
    EXPECT_EQ(events[0].value(QLatin1String("client_id")).toString(), QStringLiteral("ab12"));
    EXPECT_EQ(events[0].value(QLatin1String("name")).toString(), QStringLiteral("installer_launched"));
    EXPECT_EQ(events[0].value(QLatin1String("params")).toObject(), params);
    EXPECT_EQ(events[1].value(QLatin1String("request_id")).toString().toLatin1(), second.requestId);

    auto db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("columns"));
    db.setDatabaseName(sqliteFile());
    ASSERT_TRUE(db.open());
    {
        QSqlQuery row(db);
        ASSERT_TRUE(row.exec(QStringLiteral(
            "SELECT action, campaign_id, installer_version, session_id, device_id, os_version, platform, brand, "
            "engagement_time_msec FROM events ORDER BY seq LIMIT 1")));
        ASSERT_TRUE(row.next());
        const QVariantList expected{QStringLiteral("download_started"),
                                    QStringLiteral("spring"),
                                    QStringLiteral("0.1.0"),
                                    qint64(17663412340042),
                                    QStringLiteral("ab12"),
                                    QStringLiteral("Linux 6.1"),
                                    QStringLiteral("mac_x64"),
                                    QStringLiteral("global"),
                                    qint64(100)};
        for (int column = 0; column < expected.size(); ++column)
            EXPECT_EQ(row.value(column).toString(), expected[column].toString()) << column;
    }
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("columns"));
    // Nobody else can read the events.
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                                            QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    EXPECT_EQ(QFile::permissions(sqliteFile()) & others, QFileDevice::Permissions());
}

TEST_F(CollectorTest, RefusedRequestsAreNotRecordedAsEvents) {
    ASSERT_NO_FATAL_FAILURE(startCollector());
    struct Case {
        const char* name;
        Post post;
        int status;
    };
    auto with = [](auto change) {
        Post post;
        change(post);
        return post;
    };
    auto withParams = [&](auto change) {
        QJsonObject params = commonParams();
        change(params);
        return with([&](Post& p) { p.body = compact(document(params)); });
    };
    const Case cases[] = {
        {"signature of another id", with([](Post& p) { p.signature = sign(newRequestId()); }), 401},
        {"signature in upper case", with([](Post& p) { p.signature = sign(p.requestId).toUpper(); }), 401},
        {"signature with the key as bytes of its hex value", with([](Post& p) {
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
    for (const Case& c : cases) EXPECT_EQ(send(c.post), c.status) << c.name;
    EXPECT_TRUE(storedEvents().isEmpty());
    EXPECT_EQ(jsonLines(requestsFile()).size(), std::size(cases));
    // The key never appears in what the collector prints or records.
    EXPECT_FALSE(collectors.front()->readAll().contains(kSigningKey));
    EXPECT_FALSE(collectors.front()->readAllStandardError().contains(kSigningKey));
    EXPECT_FALSE(readAll(requestsFile()).contains(kSigningKey));
}

TEST_F(CollectorTest, AnswersFiveHundredAsOftenAsTold) {
    ASSERT_NO_FATAL_FAILURE(startCollector({QStringLiteral("--fail-each-event"), QStringLiteral("3")}));
    Post first;
    Post second;
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(send(first), 500);
        EXPECT_EQ(send(second), 500);
    }
    EXPECT_EQ(send(first), 200);
    EXPECT_EQ(send(second), 200);
    // A bad signature is still refused as such while failures are being injected.
    Post forged;
    forged.signature = QByteArray(64, 'a');
    EXPECT_EQ(send(forged), 401);

    ASSERT_EQ(storedEvents().size(), 2);
    QList<int> statuses;
    for (const QJsonObject& line : jsonLines(requestsFile()))
        if (line.value(QLatin1String("request_id")).toString().toLatin1() == first.requestId)
            statuses << line.value(QLatin1String("status")).toInt();
    EXPECT_EQ(statuses, (QList<int>{500, 500, 500, 200}));
}

TEST_F(CollectorTest, FailFirstCountsOverAllEvents) {
    ASSERT_NO_FATAL_FAILURE(startCollector({QStringLiteral("--fail-first"), QStringLiteral("2")}));
    EXPECT_EQ(send(Post{}), 500);
    EXPECT_EQ(send(Post{}), 500);
    EXPECT_EQ(send(Post{}), 200);
    EXPECT_EQ(storedEvents().size(), 1);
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
    EXPECT_EQ(send(withAnotherBody(post)), 409);
    EXPECT_EQ(send(post), 200);

    const QList<QJsonObject> events = storedEvents();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].value(QLatin1String("params")).toObject(), commonParams());
    QList<int> statuses;
    int repeated = 0;
    for (const QJsonObject& line : jsonLines(requestsFile())) {
        statuses << line.value(QLatin1String("status")).toInt();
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
    client->write(head(forged, 1000000));

    QByteArray answer;
    ASSERT_TRUE(spinUntil([&] {
        answer += client->readAll();
        return client->state() == QAbstractSocket::UnconnectedState;
    }));
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 401 ")) << answer.constData();
    EXPECT_TRUE(storedEvents().isEmpty());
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
    ASSERT_TRUE(spinUntil([&] { return encrypted->isEncrypted() && halfRequest->isEncrypted(); }));
    halfRequest->write(head(Post{}, 100));  // a body that never comes

    EXPECT_TRUE(spinUntil([&] {
        return encrypted->state() == QAbstractSocket::UnconnectedState &&
               noHandshake->state() == QAbstractSocket::UnconnectedState &&
               halfRequest->state() == QAbstractSocket::UnconnectedState;
    }));
    EXPECT_EQ(send(Post{}), 200);
    EXPECT_EQ(storedEvents().size(), 1);
}

// Requests sent one after the other on one connection are answered in their order, also when the
// first waits for the database and the second is refused at once.
TEST_F(CollectorTest, PipelinedRequestsAreAnsweredInOrder) {
    ASSERT_NO_FATAL_FAILURE(startCollector());
    auto client = openClient(port);
    ASSERT_TRUE(spinUntil([&] { return client->isEncrypted(); }));
    const Post accepted;
    Post refused;
    refused.body = "{}";
    client->write(head(accepted, accepted.body.size()) + accepted.body + head(refused, refused.body.size()) +
                  refused.body);
    QByteArray answers;
    ASSERT_TRUE(spinUntil([&] {
        answers += client->readAll();
        return answers.count("HTTP/1.1 ") == 2;
    }));
    EXPECT_TRUE(answers.startsWith("HTTP/1.1 200 ")) << answers.constData();
    EXPECT_GT(answers.indexOf("HTTP/1.1 400 "), 0) << answers.constData();
    EXPECT_EQ(storedEvents().size(), 1);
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

namespace {

enum class Database { sqlite, postgresql };

std::string databaseName(const ::testing::TestParamInfo<Database>& info) {
    return info.param == Database::sqlite ? "SQLite" : "PostgreSQL";
}

Post withParams(const QJsonObject& params) {
    Post post;
    post.body = compact(document(params));
    return post;
}

// The same kind of tests on each database: an SQLite file, a PostgreSQL server of the test's own.
class CollectorDatabaseTest : public CollectorTest, public ::testing::WithParamInterface<Database> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(CollectorTest::SetUp());
        if (GetParam() != Database::postgresql) return;
        if (const QString why = PostgresCluster::unavailableReason(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
        ASSERT_TRUE(cluster.start());
    }

    QStringList databaseArguments() const override {
        if (GetParam() == Database::sqlite) return CollectorTest::databaseArguments();
        return {QStringLiteral("--postgresql"), cluster.url()};
    }

    PostgresCluster cluster;
};

// The RequestID stays recorded when the collector is gone: a collector started again on the same
// database recognises the retry (200, no second row) and refuses another body (409). The first
// one was killed right after its answer, so the answer came after a commit.
TEST_P(CollectorDatabaseTest, AnEventIsRecordedOnceAcrossARestart) {
    ASSERT_NO_FATAL_FAILURE(startCollector());
    const Post post;
    ASSERT_EQ(send(post), 200);
    ASSERT_NO_FATAL_FAILURE(restartCollector());
    EXPECT_EQ(send(post), 200);
    EXPECT_EQ(send(withAnotherBody(post)), 409);

    const QList<QJsonObject> events = storedEvents();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].value(QLatin1String("request_id")).toString().toLatin1(), post.requestId);
    EXPECT_EQ(events[0].value(QLatin1String("params")).toObject(), commonParams());
}

// Two collectors on one database take the same retried events at the same moment: each is recorded
// once and both answer 200. The same RequestID with two bodies at once: one 200, one 409, and the
// row holds the body answered 200.
TEST_P(CollectorDatabaseTest, TwoCollectorsRecordARetriedEventOnce) {
    quint16 first = 0;
    quint16 second = 0;
    ASSERT_NO_FATAL_FAILURE(startCollector({}, &first));
    ASSERT_NO_FATAL_FAILURE(startCollector({}, &second));
    QList<std::pair<quint16, Post>> both;
    for (int i = 0; i < 24; ++i) {
        const Post post;
        both << std::pair{first, post} << std::pair{second, post};
    }
    const QList<int> statuses = sendTogether(both);
    EXPECT_EQ(statuses, QList<int>(both.size(), 200));
    QList<QByteArray> sent;
    for (qsizetype i = 0; i < both.size(); i += 2) sent << both[i].second.requestId;
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(storedRequestIds(), sent);

    for (int round = 0; round < 4; ++round) {
        const Post one;
        const Post other = withAnotherBody(one);
        const QList<int> answers = sendTogether({{first, one}, {second, other}});
        ASSERT_EQ(std::count(answers.begin(), answers.end(), 200), 1) << answers[0] << ' ' << answers[1];
        ASSERT_EQ(std::count(answers.begin(), answers.end(), 409), 1) << answers[0] << ' ' << answers[1];
        const QByteArray& accepted = answers[0] == 200 ? one.body : other.body;
        const QList<QJsonObject> events = storedEvents();
        const auto row = std::find_if(events.begin(), events.end(), [&](const QJsonObject& event) {
            return event.value(QLatin1String("request_id")).toString().toLatin1() == one.requestId;
        });
        ASSERT_NE(row, events.end());
        EXPECT_EQ(row->value(QLatin1String("params")).toObject(), QJsonDocument::fromJson(accepted)
                                                                      .object()
                                                                      .value(QLatin1String("events"))
                                                                      .toArray()
                                                                      .at(0)
                                                                      .toObject()
                                                                      .value(QLatin1String("params"))
                                                                      .toObject());
    }
}

const QList<std::pair<QString, QJsonObject>> fixedEvents() {
    // Runs: device, session, installer version, campaign, then the actions with their own parameters.
    struct Run {
        const char* device;
        qint64 session;
        const char* version;
        const char* campaign;
        QList<QJsonObject> actions;
    };
    auto action = [](const char* name, QJsonObject more = {}) {
        more.insert(QStringLiteral("action"), QString::fromLatin1(name));
        return more;
    };
    auto completed = [&](int seconds) {
        return action("download_completed", {{QStringLiteral("download_duration_sec"), seconds}});
    };
    auto failed = [&](const char* name, const char* type) {
        return action(name, {{QStringLiteral("error_type"), QString::fromLatin1(type)},
                             {QStringLiteral("error_code"), -1},
                             {QStringLiteral("error_message"), QStringLiteral("x")}});
    };
    const QJsonObject launched = action("installer_launched");
    const QJsonObject started = action("download_started");
    const QJsonObject installed = action("install_completed");
    const Run runs[] = {
        {"d1", 1, "1.0.0", "spring", {launched, started, completed(20), installed}},
        // A bad archive: the download started and completed twice, one run all the same.
        {"d2", 2, "1.0.0", "spring", {launched, started, completed(30), started, completed(31), installed}},
        {"d3", 3, "1.0.0", "spring", {launched, started, failed("download_failed", "unknown")}},
        {"d4", 4, "1.0.0", "spring", {launched, started, completed(100), failed("install_failed", "permission")}},
        {"d5", 5, "1.0.0", "spring", {launched}},
        // The same session number on another device is another run.
        {"d6", 1, "1.0.0", "spring", {launched, started, failed("download_failed", "unknown")}},
        {"d7", 7, "1.0.0", "direct", {launched, started, completed(9), installed}},
        {"d8", 8, "0.9.0", "spring", {launched, started, completed(7), action("download_resumed"), installed}},
    };
    QList<std::pair<QString, QJsonObject>> events;
    for (const Run& run : runs) {
        for (QJsonObject params : run.actions) {
            params.insert(QStringLiteral("campaign_id"), QString::fromLatin1(run.campaign));
            QJsonObject common = commonParams();
            common.insert(QStringLiteral("device_id"), QString::fromLatin1(run.device));
            common.insert(QStringLiteral("session_id"), double(run.session));
            common.insert(QStringLiteral("installer_version"), QString::fromLatin1(run.version));
            for (auto it = common.begin(); it != common.end(); ++it) params.insert(it.key(), it.value());
            events.append({QStringLiteral("stub_install"), params});
        }
    }
    return events;
}

// The report on a small fixed set of events: runs per stage (not events), failures by type, the
// median download duration, per version and campaign, as a table and as a chart.
TEST_P(CollectorDatabaseTest, TheReportCountsRunsPerVersionAndCampaign) {
    ASSERT_NO_FATAL_FAILURE(startCollector());
    QList<std::pair<quint16, Post>> posts;
    for (const auto& [name, params] : fixedEvents()) {
        QJsonObject body = document(params);
        body.insert(QStringLiteral("events"),
                    QJsonArray{QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("params"), params}}});
        Post post;
        post.body = compact(body);
        posts << std::pair{port, post};
    }
    ASSERT_EQ(sendTogether(posts), QList<int>(posts.size(), 200));
    // A retry of an event is no second run nor a second failure.
    ASSERT_EQ(sendTogether({posts[12], posts[14]}), (QList<int>{200, 200}));

    QProcess report;
    report.start(QStringLiteral(KELPA_COLLECTOR_BINARY),
                 QStringList{QStringLiteral("report")} + databaseArguments() +
                     QStringList{QStringLiteral("--chart"), work.filePath(QStringLiteral("funnel.png")),
                                 QStringLiteral("--table"), work.filePath(QStringLiteral("funnel.txt"))});
    ASSERT_TRUE(report.waitForFinished(30000));
    ASSERT_EQ(report.exitCode(), 0) << report.readAllStandardError().toStdString();

    const QString source = GetParam() == Database::sqlite ? QStringLiteral("SQLite ") + sqliteFile()
                                                          : QStringLiteral("PostgreSQL ") + cluster.url();
    const QString expected = QStringLiteral(
                                 "Install funnel from 30 events in %1\n"
                                 "Stages count installer runs; percentages are of the runs started.\n"
                                 "\n"
                                 "version  campaign  started  download started  completed  installed  median download\n"
                                 "0.9.0    spring          1          1 (100%)   1 (100%)   1 (100%)        7.0 s (1)\n"
                                 "1.0.0    direct          1          1 (100%)   1 (100%)   1 (100%)        9.0 s (1)\n"
                                 "1.0.0    spring          6           5 (83%)    3 (50%)    2 (33%)       30.5 s (4)\n"
                                 "\n"
                                 "failures (events)\n"
                                 "1.0.0    spring    download_failed unknown  2\n"
                                 "1.0.0    spring    install_failed permission  1\n")
                                 .arg(source);
    EXPECT_EQ(readAll(work.filePath(QStringLiteral("funnel.txt"))).toStdString(), expected.toStdString());

    const QImage chart(work.filePath(QStringLiteral("funnel.png")));
    ASSERT_FALSE(chart.isNull());
    EXPECT_EQ(chart.width(), 1200);
    EXPECT_GT(chart.height(), 3 * 150);
}

INSTANTIATE_TEST_SUITE_P(Databases, CollectorDatabaseTest, ::testing::Values(Database::sqlite, Database::postgresql),
                         databaseName);

class CollectorPostgresqlTest : public CollectorDatabaseTest {};

// The server stops while events are arriving: what was answered 200 is in the database, the rest
// was answered 500 (a malformed event still 400: judged before any write), and once the server is
// back the same collector records the retries.
TEST_P(CollectorPostgresqlTest, NothingAnsweredOkIsLostWhenTheServerStops) {
    ASSERT_NO_FATAL_FAILURE(startCollector());
    QList<std::pair<quint16, Post>> posts;
    for (int i = 0; i < 48; ++i) posts << std::pair{port, Post{}};
    QList<QNetworkReply*> replies;
    for (const auto& [to, p] : posts) replies << post(p, to);
    auto answered = [&] {
        return std::count_if(replies.begin(), replies.end(), [](QNetworkReply* r) {
            return r->isFinished() && r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
        });
    };
    ASSERT_TRUE(spinUntil([&] { return answered() >= 4; }));
    ASSERT_TRUE(cluster.stop());
    ASSERT_TRUE(spinUntil(
        [&] { return std::all_of(replies.begin(), replies.end(), [](auto* r) { return r->isFinished(); }); }));
    QList<int> statuses;
    for (QNetworkReply* reply : replies) statuses << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    qDeleteAll(replies);
    // After the stop, every valid event is answered 500; a malformed one is refused as such.
    const Post late;
    EXPECT_EQ(send(late), 500);
    Post malformed;
    malformed.body = "{\"client_id\":";
    EXPECT_EQ(send(malformed), 400);
    EXPECT_EQ(send(withParams(QJsonObject{})), 400);

    ASSERT_TRUE(cluster.start());
    QList<QByteArray> answeredOk;
    QList<std::pair<quint16, Post>> retries{{port, late}};
    for (qsizetype i = 0; i < posts.size(); ++i) {
        ASSERT_TRUE(statuses[i] == 200 || statuses[i] == 500) << statuses[i];
        if (statuses[i] == 200) answeredOk << posts[i].second.requestId;
        retries << posts[i];  // retried whatever the answer, as an installer whose answer was lost would
    }
    EXPECT_GE(answeredOk.size(), 4);
    const QList<QByteArray> stored = storedRequestIds();
    for (const QByteArray& id : answeredOk) EXPECT_TRUE(stored.contains(id)) << id.constData();

    EXPECT_EQ(sendTogether(retries), QList<int>(retries.size(), 200));
    EXPECT_EQ(storedRequestIds().size(), retries.size());
}

INSTANTIATE_TEST_SUITE_P(Server, CollectorPostgresqlTest, ::testing::Values(Database::postgresql), databaseName);

// A file that may not grow past --sqlite-max-bytes: once full, events are answered 500 and nothing
// answered 200 is missing; the file has grown to the bound exactly.
TEST_F(CollectorTest, AFullDatabaseAnswersFiveHundredAndKeepsWhatItAnswered) {
    constexpr qint64 bound = 64 * 1024;
    ASSERT_NO_FATAL_FAILURE(startCollector({QStringLiteral("--sqlite-max-bytes"), QString::number(bound)}));
    // Several at once, so that the file fills in the middle of a transaction of several events.
    QList<QByteArray> answeredOk;
    bool full = false;
    for (int round = 0; round < 500 && !full; ++round) {
        QList<std::pair<quint16, Post>> posts;
        for (int i = 0; i < 8; ++i) posts << std::pair{port, Post{}};
        const QList<int> statuses = sendTogether(posts);
        for (qsizetype i = 0; i < posts.size(); ++i) {
            ASSERT_TRUE(statuses[i] == 200 || statuses[i] == 500) << statuses[i];
            if (statuses[i] == 200) answeredOk << posts[i].second.requestId;
            full = full || statuses[i] == 500;
        }
    }
    ASSERT_TRUE(full);
    ASSERT_GT(answeredOk.size(), 10);
    // A batch that did not fit may leave room for a smaller one: single events take what is left,
    // and from then on every event is answered 500.
    bool refused = false;
    for (int single = 0; single < 100 && !refused; ++single) {
        const Post post;
        const int status = send(post);
        ASSERT_TRUE(status == 200 || status == 500) << status;
        if (status == 200) answeredOk << post.requestId;
        refused = status == 500;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(send(Post{}), 500);

    std::sort(answeredOk.begin(), answeredOk.end());
    EXPECT_EQ(storedRequestIds(), answeredOk);
    collectors.front()->kill();
    ASSERT_TRUE(collectors.front()->waitForFinished(5000));
    {
        auto db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("checkpoint"));
        db.setDatabaseName(sqliteFile());
        ASSERT_TRUE(db.open());
        QSqlQuery(db).exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("checkpoint"));
    // The bound is a whole number of pages: the full file is exactly that large.
    EXPECT_EQ(QFileInfo(sqliteFile()).size(), bound);
}

}  // namespace

namespace {

kelpa::collector::StoredEvent storedEvent(const Post& post) {
    return {post.requestId, QCryptographicHash::hash(post.body, QCryptographicHash::Sha256),
            QDateTime::currentDateTimeUtc(), QJsonDocument::fromJson(post.body).object()};
}

// The store and the report in this process, on an SQLite file.
class EventStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(work.isValid());
        options.sqliteFile = work.filePath(QStringLiteral("events.sqlite"));
    }

    QTemporaryDir work;
    kelpa::collector::DatabaseOptions options;
};

// One transaction per batch: a batch that fills the file part-way through is written not at all
// and every event of it is failed, none recorded; the events of the batches before stay.
TEST_F(EventStoreTest, ABatchThatFailsPartWayWritesNothing) {
    using kelpa::collector::StoreOutcome;
    options.sqliteMaximumBytes = 48 * 1024;
    qsizetype recorded = 0;
    QList<StoreOutcome> outcomes;
    {
        kelpa::collector::EventStore store(options);
        QString error;
        ASSERT_TRUE(store.open(&error)) << error.toStdString();
        for (int round = 0; round < 100; ++round) {
            QList<kelpa::collector::StoredEvent> batch;
            for (int i = 0; i < 25; ++i) batch << storedEvent(Post{});
            outcomes = store.write(batch, &error);
            if (outcomes.contains(StoreOutcome::failed)) break;
            recorded += outcomes.count(StoreOutcome::recorded);
        }
        EXPECT_FALSE(error.isEmpty());
    }
    EXPECT_EQ(outcomes, QList<StoreOutcome>(25, StoreOutcome::failed));
    QString error;
    EXPECT_EQ(kelpa::collector::readEvents(options, &error).size(), recorded);
    EXPECT_GT(recorded, 0);
}

// Within one batch too, a RequestID is written once: the same body again is a retry, another body
// a conflict.
TEST_F(EventStoreTest, ARequestIdTwiceInOneBatch) {
    using kelpa::collector::StoreOutcome;
    const Post post;
    const Post other = withAnotherBody(post);
    kelpa::collector::EventStore store(options);
    QString error;
    ASSERT_TRUE(store.open(&error)) << error.toStdString();
    EXPECT_EQ(store.write({storedEvent(post), storedEvent(post), storedEvent(other)}, &error),
              (QList<StoreOutcome>{StoreOutcome::recorded, StoreOutcome::alreadyRecorded, StoreOutcome::conflict}));
}

// The report shows the installers' texts as plain text: control characters replaced, long ones cut.
TEST_F(EventStoreTest, TheReportShowsTextsFromEventsPlain) {
    QJsonObject params = commonParams();
    params.insert(QStringLiteral("action"), QStringLiteral("installer_launched"));
    params.insert(QStringLiteral("campaign_id"), QStringLiteral("a\nb\x1b[2J"));
    params.insert(QStringLiteral("installer_version"), QString(200, u'9'));
    {
        kelpa::collector::EventStore store(options);
        QString error;
        ASSERT_TRUE(store.open(&error)) << error.toStdString();
        ASSERT_EQ(store.write({storedEvent(withParams(params))}, &error),
                  QList<kelpa::collector::StoreOutcome>{kelpa::collector::StoreOutcome::recorded});
    }
    QString error;
    const std::optional<kelpa::collector::Funnel> funnel = kelpa::collector::readFunnel(options, &error);
    ASSERT_TRUE(funnel) << error.toStdString();
    ASSERT_EQ(funnel->rows.size(), 1);
    EXPECT_EQ(funnel->rows[0].campaign, QStringLiteral("a\uFFFDb\uFFFD[2J"));
    EXPECT_EQ(funnel->rows[0].installerVersion, QString(48, u'9') + QChar(0x2026));
    const QString table = kelpa::collector::funnelTable(*funnel);
    EXPECT_FALSE(table.contains(u'\x1b'));
    EXPECT_TRUE(table.contains(QStringLiteral("a\uFFFDb")));
}

}  // namespace
