#pragma once

#include "RequestJudge.h"

#include <QByteArray>

#include <optional>

namespace kelpa::collector {

// Reads HTTP/1.1 requests from the bytes of one connection as they arrive, one after the other on a
// kept-alive connection. Bodies need a Content-Length; heads and bodies have size limits.
class HttpRequestReader {
public:
    enum class State { needMore, complete, malformed };

    void append(const QByteArray& bytes) { m_buffer.append(bytes); }
    // complete: take() gives the request; malformed: the connection should be answered and closed.
    State next();
    CollectRequest take() { return std::move(*m_request); }
    // Whether the client asked to close the connection after the request just taken.
    bool closeRequested() const { return m_close; }
    // Why a request was malformed, and the status to answer it with.
    int errorStatus() const { return m_errorStatus; }

private:
    State fail(int status);

    QByteArray m_buffer;
    std::optional<CollectRequest> m_request;
    bool m_close = false;
    int m_errorStatus = 400;
};

}  // namespace kelpa::collector
