/*
 * Cuts a connection's byte stream into requests using one buffer and an optional parsed head.
 * While no head is held, next() looks for one and reports it once; after that it waits until the
 * announced body is buffered. The caller must then call take(), which drops the used bytes and
 * makes next() look for a head again.
 */
#include "HttpRequestReader.h"

#include <QList>

namespace kelpa::collector {

HttpRequestReader::State HttpRequestReader::fail(int status) {
    m_errorStatus = status;
    m_buffer.clear();
    m_request.reset();
    return State::malformed;
}

HttpRequestReader::State HttpRequestReader::readHead() {
    const qsizetype headEnd = m_buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) return m_buffer.size() > maximumHeadBytes ? fail(431) : State::needMore;
    if (headEnd > maximumHeadBytes) return fail(431);

    const QList<QByteArray> lines = m_buffer.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    if (requestLine.size() != 3 || !requestLine.at(2).startsWith("HTTP/1.")) return fail(400);

    CollectRequest request;
    request.method = requestLine.at(0);
    request.path = requestLine.at(1);
    // Trimming removes the '\r' left by the split. A repeated header name keeps its last value.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) return fail(400);
        request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    // Only a Content-Length tells this reader where a body ends, so transfer codings are refused.
    if (request.headers.contains("transfer-encoding")) return fail(411);

    qsizetype length = 0;
    if (request.headers.contains("content-length")) {
        bool ok = false;
        length = request.headers.value("content-length").toLongLong(&ok);
        if (!ok || length < 0) return fail(400);
        if (length > maximumBodyBytes) return fail(413);
    }
    m_close = request.headers.value("connection").toLower() == "close" || requestLine.at(2) == "HTTP/1.0";
    // The 4 skips the blank-line marker: a head of 100 bytes puts the body at 104.
    m_bodyStart = headEnd + 4;
    m_bodyLength = length;
    m_request = std::move(request);
    return State::headReady;
}

HttpRequestReader::State HttpRequestReader::next() {
    if (!m_request) return readHead();
    if (m_buffer.size() - m_bodyStart < m_bodyLength) return State::needMore;
    return State::complete;
}

CollectRequest HttpRequestReader::take() {
    CollectRequest request = std::move(*m_request);
    m_request.reset();
    request.body = m_buffer.mid(m_bodyStart, m_bodyLength);
    // Bytes after the body belong to the next request and stay buffered.
    m_buffer.remove(0, m_bodyStart + m_bodyLength);
    return request;
}

}  // namespace kelpa::collector
