#include "HttpSession.h"

#include "http/EnvironmentProxyFactory.h"
#include "http/ExtraAuthorities.h"
#include "http/TlsTrust.h"
#include "http/TransportError.h"

#include <QCoroFuture>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QtConcurrent>

#include <coroutine>
#include <functional>
#include <optional>

namespace kelpa {

struct HttpCancellation::State {
    bool cancelled = false;
    QList<QPointer<QNetworkReply>> replies;
};

namespace {

// Marks a reply aborted on purpose, so its OperationCanceledError is not taken for a time-out.
constexpr char cancelledProperty[] = "kelpaCancelled";

// Resumes the awaiting coroutine from the event loop of the context object's thread (at once when it
// already runs there). The context must outlive the wait.
struct ResumeOnThreadOf {
    QObject* context;
    bool await_ready() const noexcept { return context->thread() == QThread::currentThread(); }
    void await_suspend(std::coroutine_handle<> awaiting) const {
        QMetaObject::invokeMethod(
            context, [awaiting] { awaiting.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

void abortOnPurpose(QNetworkReply* reply) {
    reply->setProperty(cancelledProperty, true);
    reply->abort();  // emits finished, which resumes the waiting transfer
}

// Waits for the reply to finish. What the transfer needs of the reply is read in its finished signal
// (`read`), and the transfer resumes from the event loop once the signal's emitter has returned: the
// signal may come from inside abort(), which goes on using the reply, and the caller may destroy the
// session, with its manager and replies, as soon as it resumes. `context`, in the awaiting frame on
// the reply's thread, receives the queued resumption.
struct ReplyFinished {
    QNetworkReply* reply;
    QObject* context;
    const std::function<void()>* read;  // in the awaiting frame too
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> awaiting) const {
        QObject::connect(
            reply, &QNetworkReply::finished, context,
            [awaiting, context = context, read = read] {
                (*read)();
                QMetaObject::invokeMethod(
                    context, [awaiting] { awaiting.resume(); }, Qt::QueuedConnection);
            },
            Qt::SingleShotConnection);
    }
    void await_resume() const noexcept {}
};

// Holds a reply's body to the request's maximum while it arrives: the reply buffers at most one byte
// more than the maximum (Qt then stops reading the socket), and the transfer is aborted as soon as
// the announced length or the bytes buffered pass it.
struct BodyLimit {
    BodyLimit(qint64 maximumBytes, bool truncateLonger, bool redirectsFollowed)
        : maximum(maximumBytes), truncate(truncateLonger), followed(redirectsFollowed) {}

    qint64 maximum;  // 0 or less: none
    bool truncate;   // keep the first `maximum` bytes instead of failing
    bool followed;   // a redirect is followed, not the answer
    bool exceeded = false;
    QByteArray kept;

    void watch(QNetworkReply* reply) {
        if (maximum <= 0) return;
        reply->setReadBufferSize(maximum + 1);
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [this, reply] {
            // The page of a redirect that is followed is never kept, so only the answer's announced
            // length counts.
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (followed && status >= 300 && status < 400) return;
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (!truncate && length.isValid() && length.toLongLong() > maximum) stop(reply);
        });
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [this, reply] {
            if (reply->bytesAvailable() > maximum) stop(reply);
        });
    }
    void stopWatching(QNetworkReply* reply) {
        QObject::disconnect(reply, &QNetworkReply::metaDataChanged, reply, nullptr);
        QObject::disconnect(reply, &QNetworkReply::readyRead, reply, nullptr);
    }
    void stop(QNetworkReply* reply) {
        if (exceeded) return;
        exceeded = true;
        if (truncate) kept = reply->read(maximum);
        reply->setProperty(cancelledProperty, true);
        reply->abort();
    }
};

// The transfer's outcome, read from the reply as it finishes.
Result<HttpResult> outcomeOf(QNetworkReply* reply, BodyLimit& limit, const QList<QSslError>& sslErrors) {
    const QNetworkReply::NetworkError error = reply->error();
    QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A proxy that refuses the tunnel for want of credentials answered with a 407 status line; Qt
    // keeps neither that status nor its body, only the error.
    if (error == QNetworkReply::ProxyAuthenticationRequiredError && !status.isValid()) status = 407;
    if (limit.exceeded && !limit.truncate) return failure(urlError(UrlErrorCode::dataLengthExceedsMaximum));
    // Qt reports a status as an error only from 300 up. Below, an error is the transfer's own, also
    // one of the codes that otherwise stand for a status: a body that could not be decoded is a
    // content error with the 200 kept.
    const bool statusArrived = status.isValid() && status.toInt() >= 300;
    if (!limit.exceeded && error == QNetworkReply::UnknownContentError && !statusArrived)
        return failure(urlError(UrlErrorCode::cannotDecodeContentData));
    // A body cut at the maximum ended in an abort of our own: that is the response, not a failure.
    if (!limit.exceeded && error != QNetworkReply::NoError && !(isHttpStatusError(error) && statusArrived)) {
        if (error == QNetworkReply::OperationCanceledError) {
            return failure(urlError(reply->property(cancelledProperty).toBool() ? UrlErrorCode::cancelled
                                                                                : UrlErrorCode::timedOut));
        }
        if (error == QNetworkReply::SslHandshakeFailedError) return failure(tlsError(sslErrors));
        return failure(transportError(error));
    }

    HttpResult result;
    result.body = limit.exceeded ? std::move(limit.kept) : reply->readAll();
    result.response.statusCode = status.toInt();
    for (const auto& [name, value] : reply->rawHeaderPairs()) result.response.headers.emplaceBack(name, value);
    return result;
}

// Lets a handshake that reported certificate errors go on when the extra authorities vouch for the
// server's chain and the host of the URL being fetched (after a redirect, the one redirected to): it
// ignores exactly the errors reported, which Qt reads when the signal's handler returns.
bool passedByExtraAuthorities(QNetworkReply* reply, const ExtraAuthorities& extra, const QList<QSslError>& errors) {
    const QList<QSslCertificate> chain = reply->sslConfiguration().peerCertificateChain();
    if (!extra.vouchFor(reply->url().host(), chain, errors)) return false;
    reply->ignoreSslErrors(errors);
    return true;
}

bool hasHttpScheme(const QUrl& url) {
    return url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http");
}

}  // namespace

HttpCancellation::HttpCancellation() : m_state(std::make_shared<State>()) {}

void HttpCancellation::cancel() {
    m_state->cancelled = true;
    const auto replies = std::exchange(m_state->replies, {});
    for (const QPointer<QNetworkReply>& reply : replies) {
        if (reply && reply->isRunning()) abortOnPurpose(reply);
    }
}

bool HttpCancellation::isCancelled() const {
    return m_state->cancelled;
}

HttpSession::HttpSession() {
    m_manager.setProxyFactory(new EnvironmentProxyFactory);  // the manager owns it
}

HttpSession::HttpSession(TlsTrust tls) : HttpSession() {
    m_tls = std::move(tls);
}

HttpSession::~HttpSession() {
    *m_alive = false;
    cancelAll();
}

void HttpSession::cancelAll() {
    const auto replies = m_inFlight;  // finishing transfers remove themselves from the list
    for (const QPointer<QNetworkReply>& reply : replies) {
        if (reply && reply->isRunning()) abortOnPurpose(reply);
    }
}

QCoro::Task<Result<HttpResult>> HttpSession::data(HttpRequest request) {
    return data(std::move(request), HttpCancellation{});
}

QCoro::Task<Result<HttpResult>> HttpSession::data(HttpRequest request, HttpCancellation cancellation) {
    if (QThread::currentThread() == m_manager.thread()) {
        co_return co_await transfer(std::move(request), cancellation.m_state);
    }
    // Another thread: run the transfer where the manager lives, then come back.
    QObject callerContext;
    co_await ResumeOnThreadOf{&m_manager};
    Result<HttpResult> result = co_await transfer(std::move(request), cancellation.m_state);
    co_await ResumeOnThreadOf{&callerContext};
    co_return result;
}

QNetworkReply* HttpSession::send(const HttpRequest& request) {
    QNetworkRequest networkRequest(request.url);
    for (const auto& [name, value] : request.headers) networkRequest.setRawHeader(name, value);
    if (request.cachePolicy == HttpRequest::CachePolicy::reloadIgnoringLocalCacheData) {
        networkRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        networkRequest.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    }
    if (request.timeout.count() > 0) networkRequest.setTransferTimeout(static_cast<int>(request.timeout.count()));
    if (!request.followsRedirects)
        networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    networkRequest.setSslConfiguration(m_tls->tls);

    const QByteArray& method = request.method;
    if (method == "GET" && request.body.isEmpty()) return m_manager.get(networkRequest);
    if (method == "HEAD") return m_manager.head(networkRequest);
    if (method == "POST") return m_manager.post(networkRequest, request.body);
    if (method == "PUT") return m_manager.put(networkRequest, request.body);
    return m_manager.sendCustomRequest(networkRequest, method, request.body);
}

QCoro::Task<Result<HttpResult>> HttpSession::transfer(HttpRequest request,
                                                      std::shared_ptr<HttpCancellation::State> cancellation) {
    if (cancellation->cancelled) co_return failure(urlError(UrlErrorCode::cancelled));
    if (!request.url.isValid()) co_return failure(urlError(UrlErrorCode::badURL));
    if (!hasHttpScheme(request.url)) co_return failure(urlError(UrlErrorCode::unsupportedURL));
    if (!m_tls) {
        const std::shared_ptr<bool> alive = m_alive;
        if (!m_tlsLoading.isValid()) m_tlsLoading = QtConcurrent::run(&defaultTlsTrustConfiguration);
        QFuture<TlsTrust> loading = m_tlsLoading;
        const TlsTrust loaded = co_await loading;
        if (!*alive || cancellation->cancelled) co_return failure(urlError(UrlErrorCode::cancelled));
        if (!m_tls) m_tls = loaded;
    }

    QNetworkReply* reply = send(request);
    QList<QSslError> sslErrors;
    // The reply outlives the connection's use: it is deleted once it has finished.
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                     [&sslErrors, reply, extra = m_tls->extraAuthorities](const QList<QSslError>& errors) {
                         if (!passedByExtraAuthorities(reply, *extra, errors)) sslErrors += errors;
                     });
    BodyLimit limit(request.maximumBodyBytes, request.longerBody == HttpRequest::LongerBody::truncate,
                    request.followsRedirects);
    limit.watch(reply);
    m_inFlight.append(reply);
    cancellation->replies.append(reply);

    // Read while the session is certainly there; after the wait only this frame is used.
    std::optional<Result<HttpResult>> outcome;
    QObject resumption;
    const std::function<void()> readOutcome = [&, this] {
        m_inFlight.removeAll(reply);
        cancellation->replies.removeAll(reply);
        QObject::disconnect(reply, &QNetworkReply::sslErrors, reply, nullptr);
        limit.stopWatching(reply);
        outcome = outcomeOf(reply, limit, sslErrors);
        reply->deleteLater();
    };
    co_await ReplyFinished{reply, &resumption, &readOutcome};
    co_return std::move(*outcome);
}

}  // namespace kelpa
