#pragma once

#include "Result.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

namespace kelpa {

// The bounds of a property list: a deeper one is no property list; a file from outside that is
// longer is not read (platform/PropertyListFile.h).
inline constexpr int maximumPropertyListDepth = 64;  // dicts and arrays inside one another
inline constexpr qint64 maximumPropertyListBytes = 1024 * 1024;

// Reads an XML property list into Qt values: dict → QVariantMap, array → QVariantList,
// string → QString, integer → qint64, real → double, true/false → bool, data → QByteArray (decoded),
// date → QDateTime (UTC). Fails with a PropertyListError on malformed input, an unknown element, or
// dicts and arrays nested deeper than maximumPropertyListDepth. Any thread.
Result<QVariant> parsePropertyList(const QByteArray& xml);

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
