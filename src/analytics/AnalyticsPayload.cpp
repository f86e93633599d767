/*
 * Turns an event's parameters into the JSON body that is posted and into texts for the log. The
 * common values are merged into the ordered parameter list first, and eventBody() then copies that
 * list into a JSON object, where a repeated key keeps its last value.
 */
#include "AnalyticsPayload.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace kelpa {
namespace {

// Overwrites the first entry that has the key, keeping its position, and appends a new one only
// when there is none.
void write(EventParams& params, const QString& key, EventValue value) {
    const auto existing =
        std::find_if(params.begin(), params.end(), [&key](const auto& entry) { return entry.first == key; });
    if (existing != params.end()) {
        existing->second = std::move(value);
    } else {
        params.emplaceBack(key, std::move(value));
    }
}

const EventValue* find(const EventParams& params, const QString& key) {
    // The last entry of a key is the one the body carries, so it is the one the log line names too.
    for (auto entry = params.rbegin(); entry != params.rend(); ++entry) {
        if (entry->first == key) return &entry->second;
    }
    return nullptr;
}

}  // namespace

EventParams commonParameters(EventParams params, const CommonValues& values) {
    write(params, QStringLiteral("engagement_time_msec"), qint64{100});
    write(params, QStringLiteral("session_id"), values.sessionID);
    write(params, QStringLiteral("platform"), QStringLiteral("mac_x64"));
    write(params, QStringLiteral("os_version"), values.osVersion);
    write(params, QStringLiteral("device_id"), values.deviceID);
    write(params, QStringLiteral("brand"), QStringLiteral("global"));
    write(params, QStringLiteral("installer_version"), values.installerVersion);
    return params;
}

QString logValue(const EventParams& params, const QString& key) {
    const EventValue* value = find(params, key);
    if (!value) return QStringLiteral("none");
    if (const auto* text = std::get_if<QString>(value)) return *text;
    // Relies on EventValue holding either a QString or a qint64; with a further alternative,
    // std::get would throw here and in eventBody().
    return QString::number(std::get<qint64>(*value));
}

std::optional<QByteArray> eventBody(const QString& clientID, const QString& eventName, const EventParams& params) {
    // The JSON writer would silently replace an unpaired surrogate; such a text has no JSON form.
    bool encodable = clientID.isValidUtf16() && eventName.isValidUtf16();
    QJsonObject jsonParams;
    for (const auto& [key, value] : params) {
        encodable = encodable && key.isValidUtf16();
        if (const auto* text = std::get_if<QString>(&value)) {
            encodable = encodable && text->isValidUtf16();
            jsonParams.insert(key, *text);
        } else {
            // The qint64 form keeps large integers exact; going through double would round values
            // beyond 2^53.
            jsonParams.insert(key, QJsonValue(std::get<qint64>(value)));
        }
    }
    if (!encodable) return std::nullopt;
    const QJsonObject event{{QStringLiteral("name"), eventName}, {QStringLiteral("params"), jsonParams}};
    const QJsonObject document{{QStringLiteral("client_id"), clientID}, {QStringLiteral("events"), QJsonArray{event}}};
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

}  // namespace kelpa
