// The program's HTTP session, whose module is loaded at the first request: the module built with the
// program, and paths that hold no module.
#include "platform/ModuleHttpSession.h"

#include "support/Detached.h"
#include "support/Log.h"
#include "testing/CoroTest.h"
#include "testing/TestFiles.h"
#include "testserver/HttpTestHelpers.h"
#include "testserver/HttpsTestServer.h"

#include <QTemporaryDir>
#include <QThread>

#include <atomic>

#include <gtest/gtest.h>

using namespace kelpa;
using namespace kelpa::test;

namespace {

const QString builtModule = QStringLiteral(KELPA_HTTP_MODULE);

struct Outcome {
    qint64 code = 0;  // 1: a response
    QThread* resumedOn = nullptr;
    std::atomic<bool> done = false;
};

QCoro::Task<> requestAndNote(std::shared_ptr<URLSessionDataTasking> session, QUrl url,
                             std::shared_ptr<Outcome> outcome) {
    const Result<HttpResult> result = co_await session->data(get(url));
    outcome->code = result.ok() ? 1 : result.error()->code();
    outcome->resumedOn = QThread::currentThread();
    outcome->done = true;
}

// The module's session has the built-in trust, which knows nothing of the test CA: a handshake with
// the test server ends in an untrusted certificate, which only a TLS connection made by the module
// can tell.
TEST(ModuleHttpSession, RequestsMadeBeforeTheModuleIsLoadedAllGoThroughItsSession) {
    HttpsTestServer server;
    server.route("/", ScriptedResponse{});
    const std::unique_ptr<URLSessionDataTasking> session = makeModuleHttpSession(builtModule);

    auto first = session->data(get(server.url(QStringLiteral("/"))));
    auto second = session->data(get(server.url(QStringLiteral("/"))));
    EXPECT_EQ(failureCode(runFor(std::move(first))), static_cast<qint64>(UrlErrorCode::serverCertificateUntrusted));
    EXPECT_EQ(failureCode(runFor(std::move(second))), static_cast<qint64>(UrlErrorCode::serverCertificateUntrusted));
    EXPECT_GE(server.connectionCount(), 1);
}

TEST(ModuleHttpSession, ARequestWaitingForTheModuleWhenTheSessionGoesIsCancelled) {
    HttpsTestServer server;
    server.route("/", ScriptedResponse{});
    auto session = makeModuleHttpSession(builtModule);
    auto request = session->data(get(server.url(QStringLiteral("/"))));
    session.reset();
    EXPECT_EQ(failureCode(runFor(std::move(request))), static_cast<qint64>(UrlErrorCode::cancelled));
}

// The module's session is made and used on the thread that made this one; a request made on another
// thread resumes there, whether it got an answer or the module could not be loaded.
TEST(ModuleHttpSession, ARequestFromAnotherThreadResumesOnThatThread) {
    HttpsTestServer server;
    server.route("/", ScriptedResponse{});
    const std::pair<QString, UrlErrorCode> cases[] = {
        {builtModule, UrlErrorCode::serverCertificateUntrusted},
        {builtModule + QStringLiteral(".missing"), UrlErrorCode::unknown},
    };
    for (const auto& [module, expected] : cases) {
        const std::shared_ptr<URLSessionDataTasking> session = makeModuleHttpSession(module);
        QThread worker;
        worker.start();
        QObject onWorker;
        onWorker.moveToThread(&worker);
        const auto outcome = std::make_shared<Outcome>();
        QMetaObject::invokeMethod(&onWorker, [&, session, outcome] {
            startDetached(requestAndNote(session, server.url(QStringLiteral("/")), outcome));
        });
        EXPECT_TRUE(spinUntil([&] { return outcome->done.load(); })) << module.toStdString();
        worker.quit();
        worker.wait();
        EXPECT_EQ(outcome->code, static_cast<qint64>(expected)) << module.toStdString();
        EXPECT_EQ(outcome->resumedOn, &worker) << module.toStdString();
    }
}

TEST(ModuleHttpSession, WithoutAModuleEveryRequestFailsAndTheReasonIsLogged) {
    QTemporaryDir folder;
    const QString notAModule = folder.filePath(QStringLiteral("kelpa-http.so"));
    touch(notAModule, "not a shared object");
    QStringList logged;
    setLogSinkForTesting([&](const QString& message, const QString&) { logged << message; });
    for (const QString& path : {folder.filePath(QStringLiteral("missing.so")), notAModule}) {
        const auto session = makeModuleHttpSession(path);
        const auto result = runFor(session->data(get(QUrl(QStringLiteral("https://127.0.0.1:1/")))));
        EXPECT_EQ(failureCode(result), static_cast<qint64>(UrlErrorCode::unknown)) << path.toStdString();
    }
    setLogSinkForTesting({});
    ASSERT_EQ(logged.size(), 2);
    for (const QString& line : logged)
        EXPECT_TRUE(line.startsWith(QLatin1String("HTTP session module could not be loaded: ")));
}

}  // namespace
