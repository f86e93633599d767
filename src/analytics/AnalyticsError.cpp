/*
 * Builds the delivery's own errors behind the general ErrorPtr and recovers the concrete type from
 * one, so that callers can read the kind and status.
 */
#include "AnalyticsError.h"

#include <memory>

namespace kelpa {

AnalyticsError::AnalyticsError(Kind kind, int statusCode, QString body)
    : m_kind(kind), m_statusCode(statusCode), m_body(std::move(body)) {}

ErrorPtr AnalyticsError::httpError(int statusCode, QString body) {
    return std::make_shared<AnalyticsError>(Kind::httpError, statusCode, std::move(body));
}

ErrorPtr AnalyticsError::invalidResponse() {
    // Status 0 and the empty body are fillers; errorDescription() leaves them out for this kind.
    return std::make_shared<AnalyticsError>(Kind::invalidResponse, 0, QString());
}

// A null pointer or an error of another class gives null, so callers must test the result.
const AnalyticsError* AnalyticsError::from(const ErrorPtr& error) {
    return dynamic_cast<const AnalyticsError*>(error.get());
}

QString AnalyticsError::errorDescription() const {
    switch (m_kind) {
    case Kind::httpError:
        return QStringLiteral("HTTP error ") + QString::number(m_statusCode) + QStringLiteral(": ") + m_body;
    case Kind::invalidResponse: break;
    }
    return QStringLiteral("Invalid response from analytics server");
}

}  // namespace kelpa
