#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>

#include <optional>

namespace kelpa::collector {

// One request as it came off the wire; header names in lower case.
struct CollectRequest {
    QByteArray method;
    QByteArray path;
    QHash<QByteArray, QByteArray> headers;
    QByteArray body;
};

// What the collector makes of a request: the status to answer with, why (for the response body and
// the request log), and for an accepted one the event document.
struct Verdict {
    int status = 400;
    QByteArray reason;
    QByteArray requestId;  // as sent, also when the request is refused
    QJsonObject document;  // the parsed body, set when status is 200
};

// The request identifier form the installer sends: a UUID in upper-case 8-4-4-4-12 form.
bool isRequestIdForm(const QByteArray& text);
// HMAC-SHA256 of the request identifier, keyed with the signing key text's bytes, in lower-case hex.
QByteArray signatureOf(const QByteArray& requestId, const QByteArray& signingKey);

// Checks what the head alone decides, before any body is read: path, method, request identifier,
// signature and content type. A refusal, or none when the body is worth reading.
std::optional<Verdict> judgeHead(const CollectRequest& head, const QByteArray& signingKey);

// Checks the head as judgeHead() does, then the JSON document: exactly "client_id" and "events", one
// event of exactly "name" and "params", and the common parameters.
Verdict judge(const CollectRequest& request, const QByteArray& signingKey);

}  // namespace kelpa::collector
