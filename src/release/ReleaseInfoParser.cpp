#include "ReleaseInfoParser.h"

namespace kelpa::ReleaseInfoParser {

QString ParseError::localizedDescription() const {
    return QStringLiteral("The release manifest has no '") + m_field + QStringLiteral("'.");
}

const ParseError* asParseError(const ErrorPtr& error) {
    return dynamic_cast<const ParseError*>(error.get());
}

Result<ReleaseInfo> parse(const QString& text, const QUrl& baseURL) {
    Q_UNUSED(text);
    Q_UNUSED(baseURL);
    return failure(std::make_shared<ParseError>(ParseError::missingField(QStringLiteral("version"))));
}

}  // namespace kelpa::ReleaseInfoParser
