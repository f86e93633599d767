#pragma once

#include "RequestJudge.h"

#include <QByteArray>

#include <optional>

namespace kelpa::collector {

// Reads HTTP/1.1 requests from the bytes of one connection as they arrive, one after the other on a
// kept-alive connection. Bodies need a Content-Length; heads and bodies have size limits, so the
// reader never holds more than one head and one body.
class HttpRequestReader {
public:
    static constexpr qsizetype maximumHeadBytes = 64 * 1024;
    static constexpr qsizetype maximumBodyBytes = 1024 * 1024;
    // The most bytes the reader holds: take no more from the connection than room() allows.
    static constexpr qsizetype maximumBufferedBytes = maximumHeadBytes + 4 + maximumBodyBytes;

    enum class State {
        needMore,
        headReady,  // once per request, when its head is complete: head() holds it, without body
        complete,   // take() gives the request, body included
        malformed,  // the connection should be answered with errorStatus() and closed
    };

    void append(const QByteArray& bytes) { m_buffer.append(bytes); }
    qsizetype room() const { return maximumBufferedBytes - m_buffer.size(); }
    State next();
    const CollectRequest& head() const { return *m_request; }
    CollectRequest take();
    // Whether the client asked to close the connection after the request just taken.
    bool closeRequested() const { return m_close; }
    // Why a request was malformed, and the status to answer it with.
    int errorStatus() const { return m_errorStatus; }

private:
    State fail(int status);
    State readHead();

    QByteArray m_buffer;
    std::optional<CollectRequest> m_request;  // the request whose head was read
    qsizetype m_bodyStart = 0;
    qsizetype m_bodyLength = 0;
    bool m_close = false;
    int m_errorStatus = 400;
};

}  // namespace kelpa::collector
