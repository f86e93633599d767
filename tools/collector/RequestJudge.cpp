/*
 * Decides whether a request is a well-formed, signed event post and names the first problem found.
 * judgeHead() works from the request line and headers, so it can run before a body exists; judge()
 * repeats it and then checks the JSON. Header lookups use lower-case names, which the caller must
 * have prepared.
 */
#include "RequestJudge.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>

namespace kelpa::collector {

namespace {

// The RequestID stays empty for refusals made before that header is looked at.
Verdict refuse(int status, const char* reason, const QByteArray& requestId = {}) {
    return Verdict{status, QByteArray(reason), requestId, {}};
}

// JSON does not separate integers from other numbers, so 100.0 passes and 1.5 does not. The limit
// is 2^53, up to which a double can hold every whole number.
bool isInteger(const QJsonValue& value) {
    if (!value.isDouble()) return false;
    const double number = value.toDouble();
    return std::floor(number) == number && std::fabs(number) <= 9007199254740992.0;
}

bool isNonEmptyString(const QJsonValue& value) {
    return value.isString() && !value.toString().isEmpty();
}

// Empty when the document has the shape the installer sends; otherwise what is wrong with it.
const char* shapeProblem(const QJsonObject& document) {
    // Two members with both names present leaves no space for a third.
    if (document.size() != 2 || !document.contains(QLatin1String("client_id")) ||
        !document.contains(QLatin1String("events")))
        return "the document must hold exactly client_id and events";
    if (!isNonEmptyString(document.value(QLatin1String("client_id")))) return "client_id must be a non-empty string";
    const QJsonValue events = document.value(QLatin1String("events"));
    if (!events.isArray() || events.toArray().size() != 1) return "events must be an array of one event";
    const QJsonValue eventValue = events.toArray().at(0);
    if (!eventValue.isObject()) return "the event must be an object";
    const QJsonObject event = eventValue.toObject();
    // The same counting works here: two members, with name and params both of the right type,
    // exclude extra ones.
    if (event.size() != 2 || !isNonEmptyString(event.value(QLatin1String("name"))) ||
        !event.value(QLatin1String("params")).isObject())
        return "the event must hold exactly a name and params";
    // Unlike the outer objects, params may carry further members. A missing one reads as undefined
    // and fails its check below.
    const QJsonObject params = event.value(QLatin1String("params")).toObject();
    const QJsonValue engagement = params.value(QLatin1String("engagement_time_msec"));
    if (!isInteger(engagement) || engagement.toDouble() != 100) return "engagement_time_msec must be 100";
    if (!isInteger(params.value(QLatin1String("session_id")))) return "session_id must be an integer";
    if (params.value(QLatin1String("platform")) != QJsonValue(QLatin1String("mac_x64")))
        return "platform must be mac_x64";
    if (!isNonEmptyString(params.value(QLatin1String("os_version")))) return "os_version must be a non-empty string";
    if (!isNonEmptyString(params.value(QLatin1String("device_id")))) return "device_id must be a non-empty string";
    if (params.value(QLatin1String("brand")) != QJsonValue(QLatin1String("global"))) return "brand must be global";
    if (!isNonEmptyString(params.value(QLatin1String("installer_version"))))
        return "installer_version must be a non-empty string";
    return nullptr;
}

}  // namespace

bool isRequestIdForm(const QByteArray& text) {
    // Static, so the pattern is built once and reused for later requests.
    static const QRegularExpression form(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    return form.match(QString::fromLatin1(text)).hasMatch();
}

// SHA-256 gives 32 bytes, so the result is 64 hex characters. The key text is used as it stands,
// not decoded from hex.
QByteArray signatureOf(const QByteArray& requestId, const QByteArray& signingKey) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), signingKey.constData(), static_cast<int>(signingKey.size()),
         reinterpret_cast<const unsigned char*>(requestId.constData()), static_cast<size_t>(requestId.size()), mac,
         &length);
    return QByteArray(reinterpret_cast<const char*>(mac), static_cast<qsizetype>(length)).toHex();
}

std::optional<Verdict> judgeHead(const CollectRequest& request, const QByteArray& signingKey) {
    if (request.path != "/v1/installer/collect") return refuse(404, "not found");
    if (request.method != "POST") return refuse(405, "method not allowed");

    const QByteArray requestId = request.headers.value("requestid");
    // The text is passed on even though its form is wrong, so the request log can show what was
    // sent.
    if (!isRequestIdForm(requestId)) return refuse(400, "RequestID is not an upper-case UUID", requestId);
    const QByteArray expected = signatureOf(requestId, signingKey);
    const QByteArray signature = request.headers.value("signature");
    // The sizes must match first, because the comparison reads expected.size() bytes from both
    // sides. CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does
    // not reveal how much of a signature was right.
    if (signature.size() != expected.size() ||
        CRYPTO_memcmp(signature.constData(), expected.constData(), static_cast<size_t>(expected.size())) != 0)
        return refuse(401, "bad signature", requestId);

    const QByteArray contentType = request.headers.value("content-type");
    // The match is exact: "application/json; charset=utf-8" gets 415.
    if (contentType != "application/json") return refuse(415, "Content-Type must be application/json", requestId);
    return std::nullopt;
}

Verdict judge(const CollectRequest& request, const QByteArray& signingKey) {
    // Repeating the head check lets judge() stand on its own for a caller that skipped
    // judgeHead().
    if (std::optional<Verdict> refused = judgeHead(request, signingKey)) return std::move(*refused);
    const QByteArray requestId = request.headers.value("requestid");
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &parseError);
    // Valid JSON whose top level is an array is refused as well, since the shape check needs an
    // object.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return refuse(400, "the body is not a JSON object", requestId);
    if (const char* problem = shapeProblem(document.object())) return refuse(400, problem, requestId);
    return Verdict{200, QByteArray("ok"), requestId, document.object()};
}

}  // namespace kelpa::collector
