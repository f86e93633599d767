#pragma once

#include "support/Error.h"

#include <QString>

namespace kelpa {

// The failures the analytics delivery produces itself; transport failures pass through unchanged.
class AnalyticsError final : public Error {
public:
    enum class Kind { httpError, invalidResponse };

    // A non-2xx answer with its status and its body as UTF-8 text ("No response body" when it is not).
    static ErrorPtr httpError(int statusCode, QString body);
    // An answer that is not an HTTP response.
    static ErrorPtr invalidResponse();
    // The analytics error behind an error value, or null.
    static const AnalyticsError* from(const ErrorPtr& error);

    Kind kind() const { return m_kind; }
    int statusCode() const { return m_statusCode; }
    const QString& body() const { return m_body; }
    // "HTTP error {statusCode}: {body}" or "Invalid response from analytics server".
    QString errorDescription() const;

    QString domain() const override { return QStringLiteral("AnalyticsError"); }
    qint64 code() const override { return static_cast<qint64>(m_kind); }
    QString localizedDescription() const override { return errorDescription(); }

    AnalyticsError(Kind kind, int statusCode, QString body);

private:
    Kind m_kind;
    int m_statusCode;
    QString m_body;
};

}  // namespace kelpa
