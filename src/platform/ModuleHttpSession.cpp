#include "platform/ModuleHttpSession.h"

#include "platform/HttpSessionModule.h"
#include "platform/linux/SharedLibrary.h"
#include "support/Log.h"
#include "support/ResumeOnThreadOf.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QtConcurrent>

namespace kelpa {
namespace {

struct LoadedModule {
    MakeHttpSession make = nullptr;
    QString error;  // why there is none
};

// Blocking for some milliseconds: the module brings Qt Network and its libraries.
LoadedModule loadModule(const QString& path) {
    void* module = openSharedLibrary(QFile::encodeName(path).constData());
    if (!module) return {nullptr, QString::fromLocal8Bit(sharedLibraryError())};
    LoadedModule loaded;
    if (!resolve(module, makeHttpSessionSymbol, loaded.make)) {
        loaded.error = path + QStringLiteral(": no ") + QLatin1String(makeHttpSessionSymbol);
    }
    return loaded;
}

class ModuleHttpSession final : public URLSessionDataTasking {
public:
    explicit ModuleHttpSession(QString path) : m_path(std::move(path)) {}

    // The module's session, going with this one, fails its transfers in flight; a request still
    // waiting for the module fails with cancelled when it is there.
    ~ModuleHttpSession() override { *m_alive = false; }

    // The members are used on the session's own thread only, and the caller resumes on its own.
    QCoro::Task<Result<HttpResult>> data(HttpRequest request) override {
        QObject callerContext;
        const std::shared_ptr<bool> alive = m_alive;
        co_await ResumeOnThreadOf{&m_context};
        ErrorPtr error;
        if (!m_session) {
            if (!m_loading.isValid()) m_loading = QtConcurrent::run(&loadModule, m_path);
            QFuture<LoadedModule> loading = m_loading;
            const LoadedModule loaded = co_await loading;
            if (!*alive) {
                error = urlError(UrlErrorCode::cancelled);
            } else if (!m_session && loaded.make) {
                m_session.reset(loaded.make());
            } else if (!m_session) {
                log(QStringLiteral("HTTP session module could not be loaded: ") + loaded.error,
                    QStringLiteral("network"));
                error = urlError(UrlErrorCode::unknown);
            }
        }
        URLSessionDataTasking* session = error ? nullptr : m_session.get();
        co_await ResumeOnThreadOf{&callerContext};
        if (!session) co_return failure(std::move(error));
        co_return co_await session->data(std::move(request));
    }

private:
    QString m_path;
    QObject m_context;                // on the thread that made this session
    QFuture<LoadedModule> m_loading;  // not valid until the first request
    std::unique_ptr<URLSessionDataTasking> m_session;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<URLSessionDataTasking> makeModuleHttpSession(QString modulePath) {
    return std::make_unique<ModuleHttpSession>(std::move(modulePath));
}

QString httpSessionModulePath() {
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                           QLatin1String(KELPA_HTTP_MODULE_FILE));
}

}  // namespace kelpa
