/*
 * Turns an XML property list into nested Qt values with a pull parser. document() finds the root
 * and its first value, and readValue() dispatches on the element name, calling readDict() and
 * readArray(), which call it again for their contents. All of them move one shared stream reader,
 * so each must leave it at the end of the element it consumed. The first failure is returned
 * unchanged through every level, and no partial value comes out.
 */
#include "PropertyList.h"

#include <QDateTime>
#include <QVariantList>
#include <QVariantMap>
#include <QXmlStreamReader>

namespace kelpa {
namespace {

// Recursive descent over the element tree; the reader stands on the value's start element.
class Reader {
public:
    explicit Reader(const QByteArray& xml) : m_xml(xml) {}

    Result<QVariant> document() {
        // The body returns on every path, so only the first start element is looked at: it is the
        // root.
        while (m_xml.readNextStartElement()) {
            if (m_xml.name() == QLatin1String("plist")) {
                if (!m_xml.readNextStartElement()) return fail(QStringLiteral("empty plist"));
                auto value = readValue();
                if (!value) return value;
                return value;
            }
            return fail(QStringLiteral("root element is not plist"));
        }
        // Reached when no start element was found, either because the XML is broken or because it
        // holds none.
        return fail(m_xml.hasError() ? m_xml.errorString() : QStringLiteral("no plist element"));
    }

private:
    Result<QVariant> fail(const QString& reason) {
        const QString where = QStringLiteral(" (line ") + QString::number(m_xml.lineNumber()) + QLatin1Char(')');
        return failure(std::make_shared<PropertyListError>(reason + where));
    }

    Result<QString> text() {
        // A child element inside a key or a scalar is an error here, not text to be merged in.
        QString value = m_xml.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
        if (m_xml.hasError()) return failure(std::make_shared<PropertyListError>(m_xml.errorString()));
        return value;
    }

    // On success the reader has moved to the end element of this value, which lets the caller's
    // next readNextStartElement() find the sibling.
    Result<QVariant> readValue() {
        const QString name = m_xml.name().toString();
        if (name == QLatin1String("dict") || name == QLatin1String("array")) {
            // The reader recurses once per level: the bound keeps a deep document off the stack.
            if (m_depth == maximumPropertyListDepth) return fail(QStringLiteral("nested too deeply"));
            // The depth counts the open containers. The outermost enters at 0 and the 64th at 63,
            // leaving 64, so a 65th is refused while a scalar inside the 64th is still read.
            ++m_depth;
            Result<QVariant> value = name == QLatin1String("dict") ? readDict() : readArray();
            --m_depth;
            return value;
        }
        if (name == QLatin1String("true") || name == QLatin1String("false")) {
            m_xml.skipCurrentElement();
            return QVariant(name == QLatin1String("true"));
        }
        auto content = text();
        if (!content) return failure(content.error());
        const QString value = content->trimmed();
        // Strings keep their surrounding white space; the trimmed copy serves the other scalar
        // types.
        if (name == QLatin1String("string")) return QVariant(*content);
        if (name == QLatin1String("integer")) {
            bool ok = false;
            // A number outside the 64-bit range clears ok too: 9223372036854775807 is accepted and
            // 9223372036854775808 fails. With base 10 fixed, "0x10" is refused.
            const qint64 number = value.toLongLong(&ok, 10);
            if (!ok) return fail(QStringLiteral("bad integer '") + value + QLatin1Char('\''));
            return QVariant(number);
        }
        if (name == QLatin1String("real")) {
            bool ok = false;
            const double number = value.toDouble(&ok);
            if (!ok) return fail(QStringLiteral("bad real '") + value + QLatin1Char('\''));
            return QVariant(number);
        }
        if (name == QLatin1String("data")) {
            // Encoded data is commonly wrapped and indented over several lines, and the strict
            // decoding below would reject that white space, so it is removed first.
            QByteArray compact = value.toLatin1();
            compact.replace(' ', QByteArray())
                .replace('\n', QByteArray())
                .replace('\t', QByteArray())
                .replace('\r', QByteArray());
            const auto decoded = QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded) return fail(QStringLiteral("bad data"));
            return QVariant(*decoded);
        }
        if (name == QLatin1String("date")) {
            QDateTime date = QDateTime::fromString(value, Qt::ISODate);
            if (!date.isValid()) return fail(QStringLiteral("bad date '") + value + QLatin1Char('\''));
            // A time of 10:00 with the offset +02:00 comes out as 08:00 UTC.
            return QVariant(date.toUTC());
        }
        return fail(QStringLiteral("unknown element '") + name + QLatin1Char('\''));
    }

    Result<QVariant> readDict() {
        QVariantMap map;
        while (m_xml.readNextStartElement()) {
            if (m_xml.name() != QLatin1String("key")) return fail(QStringLiteral("dict entry without key"));
            auto key = text();
            if (!key) return failure(key.error());
            if (!m_xml.readNextStartElement())
                return fail(QStringLiteral("key '") + *key + QStringLiteral("' has no value"));
            auto value = readValue();
            if (!value) return value;
            // A repeated key replaces the earlier value, so the last one wins; the map sorts by
            // key and does not keep the document's order.
            map.insert(*key, std::move(*value));
        }
        // The loop ends both at the closing tag and on broken XML, so the error check separates a
        // complete dict, possibly empty, from a truncated one.
        if (m_xml.hasError()) return fail(m_xml.errorString());
        return QVariant(map);
    }

    Result<QVariant> readArray() {
        QVariantList list;
        while (m_xml.readNextStartElement()) {
            auto value = readValue();
            if (!value) return value;
            list.append(std::move(*value));
        }
        if (m_xml.hasError()) return fail(m_xml.errorString());
        return QVariant(list);
    }

    QXmlStreamReader m_xml;
    int m_depth = 0;
};

}  // namespace

// Each call has its own reader and depth count, so calls share no state.
Result<QVariant> parsePropertyList(const QByteArray& xml) {
    return Reader(xml).document();
}

}  // namespace kelpa
