#pragma once

#include "platform/URLSessionDataTasking.h"
#include "support/Error.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

namespace kelpa {

// The head of the response a transfer delivers: the last one, after redirects were followed.
struct StreamResponse {
    int statusCode = 0;
    HttpHeaders headers;
    qint64 contentLength = -1;  // -1 when the server sent none

    // The first value of a header (case-insensitive name), trimmed; empty when absent.
    QByteArray header(const QByteArray& name) const;
};

struct StreamRequest {
    QUrl url;             // http or https; a redirect never leaves https
    HttpHeaders headers;  // sent as given, to the redirect targets too
    // The transfer fails with timedOut when nothing arrives for this long, connecting included.
    std::chrono::milliseconds inactivityTimeout{60000};
    // When nothing has arrived for this long, connecting included, the delegate hears didStall()
    // (once per quiet spell); zero: never.
    std::chrono::milliseconds stallTimeout{0};
};

// Receives the events of its transfer on the session's thread, in this order: the response (once,
// before any body), body chunks, then the end. A delegate call may cancel() the transfer or return
// false, which ends it the same way: no further call for it.
class DownloadSessionDelegate {
public:
    virtual ~DownloadSessionDelegate() = default;
    virtual bool didReceiveResponse(const StreamResponse& response) = 0;
    // The body bytes that arrived since the previous call, in order. A chunk gathers what came in one
    // burst, up to a bounded size, so a fast transfer makes few large chunks.
    virtual bool didReceiveData(QByteArrayView chunk) = 0;
    // The transfer ended: no error when the whole body arrived, else the URL-loading error.
    virtual void didComplete(ErrorPtr error) = 0;
    // Nothing arrived for the request's stallTimeout. Called from the session's loop, outside any
    // transfer callback: it may cancel() the transfer and post() work that begins another.
    virtual void didStall() {}
};

struct DownloadSessionConfiguration {
    QString threadName;              // the name of the session's thread
    QByteArray extraAuthoritiesPem;  // PEM certificates trusted besides the system's authorities
};

// The download session: carries large GETs on a thread of its own, the serial queue on which every
// delegate call and every posted piece of work runs. TLS is that of the HTTP session (TlsTrust):
// the system's authorities plus the extra ones, peer and host name always verified. The proxy comes
// from the environment by the rule the HTTP session follows too (EnvironmentProxy). HTTP error
// statuses are responses, not failures.
class DownloadSession {
public:
    // Ends a running transfer without a delegate call and joins the thread; what was posted and has
    // not run yet is dropped. Call it from another thread than the session's.
    virtual ~DownloadSession() = default;

    // Runs work on the session's thread, after everything posted before. Any thread.
    virtual void post(std::function<void()> work) = 0;
    // Session thread, from posted work (not from a delegate call): starts a transfer for `delegate`;
    // one of the same delegate still running is cancelled first. Transfers of different delegates
    // run side by side, each on a connection of its own.
    virtual void begin(StreamRequest request, DownloadSessionDelegate& delegate) = 0;
    // Session thread: ends every running transfer without a further delegate call.
    virtual void cancel() = 0;
    // Session thread: ends the running transfer of `delegate`, if any, without a further call to it.
    virtual void cancel(DownloadSessionDelegate& delegate) = 0;
};

// The platform's download session (libcurl on this system).
std::unique_ptr<DownloadSession> makeDownloadSession(DownloadSessionConfiguration configuration);

}  // namespace kelpa
