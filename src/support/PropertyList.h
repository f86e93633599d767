#pragma once

#include "Result.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

namespace kelpa {

// Reads an XML property list into Qt values: dict → QVariantMap, array → QVariantList,
// string → QString, integer → qint64, real → double, true/false → bool, data → QByteArray (decoded),
// date → QDateTime (UTC). Fails with a PropertyListError on malformed input or an unknown element.
// Any thread.
Result<QVariant> parsePropertyList(const QByteArray& xml);
// The same for a file; an unreadable file fails with the POSIX error.
Result<QVariant> readPropertyListFile(const QString& path);

// A malformed property list.
class PropertyListError final : public Error {
public:
    explicit PropertyListError(QString reason) : m_reason(std::move(reason)) {}
    QString domain() const override { return QStringLiteral("PropertyList"); }
    qint64 code() const override { return 1; }
    QString localizedDescription() const override { return m_reason; }

private:
    QString m_reason;
};

}  // namespace kelpa
