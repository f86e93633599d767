#pragma once

#include "http/TlsTrust.h"
#include "platform/URLSessionDataTasking.h"

#include <QFuture>
#include <QList>
#include <QNetworkAccessManager>
#include <QPointer>
#include <optional>

#include <memory>

class QNetworkReply;

namespace kelpa {

// Cancels the transfers it is given to: they fail with the cancelled code (-999), and a transfer
// started with it after cancel() fails at once. Copies share one state. Use it on the thread of the
// session it is given to.
class HttpCancellation {
public:
    HttpCancellation();
    void cancel();
    bool isCancelled() const;

private:
    friend class HttpSession;
    struct State;
    std::shared_ptr<State> m_state;
};

// The platform's shared HTTP session: whole-body requests over QNetworkAccessManager, with the TLS
// trust of TlsTrust and the URL-loading transport errors of TransportError. A handshake whose only
// complaint is that the server's chain reaches no system root goes on when the extra authorities
// vouch for the chain and the host (ExtraAuthorities); any other certificate error fails it.
//
// Threads: the session's network access manager lives on the thread that creates the session; that
// thread must run an event loop for as long as the session is used, and destroys it. data() may be
// called on any thread with a running event loop: the transfer runs on the session's thread and the
// call resumes on the caller's. Cancellation and cancelAll() belong to the session's thread. A
// caller resumes from its thread's event loop, never inside a call of Qt's that ended the transfer
// (an abort() emits the reply's finished signal and goes on using the reply), so its continuation
// may destroy the session.
//
// What it relies on in Qt 6.4:
// - QNetworkAccessManager has no HTTP cache unless one is set (none is); reloadIgnoringLocalCacheData
//   still sets AlwaysNetwork and turns off cache saving, so it holds if a cache is ever added.
// - setTransferTimeout (the request's time-out; zero or less: none) is an inactivity time-out: it
//   covers connecting and restarts whenever data moves. When it expires Qt aborts the reply and
//   reports OperationCanceledError, which the session tells apart from its own cancellations and
//   reports as timedOut (-1001).
// - Redirects are followed (Qt 6's default NoLessSafeRedirectPolicy: never from HTTPS to HTTP) unless
//   the request says not to (ManualRedirectPolicy: the 3xx and its body are the reply's).
// - The proxy comes from EnvironmentProxyFactory (the environment, by the rule every session
//   follows), asked for each connection; Qt's own system lookup is never used.
// - HTTP error statuses arrive as reply errors; the session returns every status that arrived as a
//   response (also a 407 and a redirect it could not follow).
// - setReadBufferSize bounds what a reply buffers (Qt stops reading the socket when it is full);
//   the request's maximumBodyBytes sets it, and the transfer is aborted once the body passes it.
class HttpSession final : public URLSessionDataTasking {
public:
    // Trusts the system's authorities plus settings::extraTrustedAuthorities(). The TLS settings are made
    // on the global thread pool when the first transfer starts (loading the TLS library holds a
    // thread for a while, and at construction it would compete with the window's first frame); that
    // transfer waits for them without holding its thread.
    HttpSession();
    // Uses the given TLS trust (tests pass one trusting their own CA).
    explicit HttpSession(TlsTrust tls);
    // Fails every transfer in flight with cancelled; their callers resume afterwards, from the event
    // loop of their thread, and must not use the session any more. A transfer still waiting
    // for the TLS settings fails with cancelled when they are there.
    ~HttpSession() override;
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    QCoro::Task<Result<HttpResult>> data(HttpRequest request) override;
    QCoro::Task<Result<HttpResult>> data(HttpRequest request, HttpCancellation cancellation);

    // Cancels every transfer in flight.
    void cancelAll();

private:
    QCoro::Task<Result<HttpResult>> transfer(HttpRequest request,
                                             std::shared_ptr<HttpCancellation::State> cancellation);
    QNetworkReply* send(const HttpRequest& request);

    QFuture<TlsTrust> m_tlsLoading;  // not valid until the first transfer asks for the settings
    std::optional<TlsTrust> m_tls;
    // Cleared by the destructor, for a transfer that waits for the TLS settings meanwhile.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    QList<QPointer<QNetworkReply>> m_inFlight;
    QNetworkAccessManager m_manager;
};

}  // namespace kelpa
