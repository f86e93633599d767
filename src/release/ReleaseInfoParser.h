#pragma once

#include "flow/ReleaseInfo.h"
#include "support/Result.h"

#include <QString>
#include <QUrl>

namespace kelpa::ReleaseInfoParser {

// The parser's only failure: a required manifest key ("version", "path" or "sha512") is absent.
class ParseError final : public Error {
public:
    static ParseError missingField(QString key) { return ParseError(std::move(key)); }

    const QString& field() const { return m_field; }

    QString domain() const override { return QStringLiteral("ReleaseInfoParser.ParseError"); }
    qint64 code() const override { return 0; }
    QString localizedDescription() const override;

    friend bool operator==(const ParseError& a, const ParseError& b) { return a.m_field == b.m_field; }

private:
    explicit ParseError(QString field) : m_field(std::move(field)) {}
    QString m_field;
};

// The ParseError inside an error, or null.
const ParseError* asParseError(const ErrorPtr& error);

// Reads the manifest text against the directory URL the archive path is resolved in.
Result<ReleaseInfo> parse(const QString& text, const QUrl& baseURL);

}  // namespace kelpa::ReleaseInfoParser
