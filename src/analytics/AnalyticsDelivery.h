#pragma once

#include "platform/URLSessionDataTasking.h"
#include "support/Delay.h"
#include "support/Error.h"
#include "support/Result.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>

#include <memory>

namespace kelpa {

// How events are posted and retried. Fixed once made; shared by every event in flight.
struct DeliverySettings {
    int maxAttempts = 4;                       // requests per event, the first one included
    QList<double> retryDelays{1.0, 2.0, 4.0};  // seconds before the 2nd, 3rd, 4th request; never empty
    double timeout = 10.0;                     // seconds, the request's time-out interval
    QUrl collectionURL;
    std::shared_ptr<URLSessionDataTasking> session;
    std::shared_ptr<Delay> delay;
};

// One POST of a signed event; succeeds on a 2xx answer. Fails with the transport error unchanged,
// with AnalyticsError::invalidResponse for an answer without an HTTP status, and with
// AnalyticsError::httpError for any other status, a redirect's included (none is followed). Resumes on
// the calling thread.
QCoro::Task<Result<void>> postEvent(std::shared_ptr<const DeliverySettings> settings, QString requestID,
                                    QString signature, QByteArray body);

// Whether another request is worth making after this failure: time-outs, unknown or unreachable
// hosts, lost connections, DNS failures and a missing connection, and the statuses 500, 502, 504.
bool isRetryable(const ErrorPtr& error);

// Makes request number `attempt` (from 0) and the ones that follow, waiting between them through the
// settings' delay, and logs every failure under "App". Never fails; resumes on the calling thread.
QCoro::Task<> deliver(std::shared_ptr<const DeliverySettings> settings, QString eventName, QString requestID,
                      QString signature, QByteArray body, int attempt);

// A number of seconds for a log line: the shortest text that reads back as the same double, with a
// fractional part always ("1.0", "2.5").
QString formatSeconds(double seconds);

}  // namespace kelpa
