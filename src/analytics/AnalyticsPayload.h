#pragma once

#include "flow/AnalyticsReporting.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace kelpa {

// The values every event carries besides its own parameters.
struct CommonValues {
    qint64 sessionID = 0;
    QString osVersion;
    QString deviceID;
    QString installerVersion;
};

// The event's parameters with the seven common ones written into them, in their fixed order; a
// common key replaces an event parameter of the same name in place, every other parameter stays.
EventParams commonParameters(EventParams params, const CommonValues& values);

// The text of a parameter for the log line: a text as it is, an integer in decimal, "none" when the
// key is missing.
QString logValue(const EventParams& params, const QString& key);

// {"client_id": …, "events": [{"name": …, "params": {…}}]} as compact UTF-8 JSON, texts as strings and
// integers as integers. Nothing when a text has no UTF-8 form (an unpaired surrogate).
std::optional<QByteArray> eventBody(const QString& clientID, const QString& eventName, const EventParams& params);

}  // namespace kelpa
