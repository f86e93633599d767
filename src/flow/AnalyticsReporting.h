#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>

#include <utility>
#include <variant>

namespace kelpa {

using EventValue = std::variant<QString, qint64>;
// Parameters in the order they were built; the order carries no meaning for receivers.
using EventParams = QList<std::pair<QString, EventValue>>;

// Usage events. Called on the main thread; the call ends after delivery or after giving up and
// never fails. The flow never waits for it.
class AnalyticsReporting {
public:
    virtual ~AnalyticsReporting() = default;
    virtual QCoro::Task<> trackEvent(QString name, EventParams params) = 0;
};

}  // namespace kelpa
