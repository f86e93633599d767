/*
 * Turns the record of a stopped transfer into compact JSON and back, and makes and recognises
 * partial file names. encode() writes the fields without checking them. decode() does the
 * checking, and a blob that fails one test gives no value at all, not a half-filled one. It relies
 * on isPartialFileName(), so a name it returns holds no path separator.
 */
#include "ResumeData.h"

#include "support/Uuid.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace kelpa {
namespace {

constexpr auto partialPrefix = "kelpa-partial-";
constexpr int formatVersion = 1;

}  // namespace

QByteArray ResumeData::encode() const {
    QJsonObject object;
    object[QLatin1String("format")] = formatVersion;
    object[QLatin1String("url")] = url.toString(QUrl::FullyEncoded);
    object[QLatin1String("validator")] = QString::fromLatin1(validator);
    object[QLatin1String("bytesReceived")] = bytesReceived;
    object[QLatin1String("partialFile")] = partialFileName;
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<ResumeData> ResumeData::decode(const QByteArray& bytes) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    // A missing or non-numeric "format" reads as 0, so it is refused like a wrong version.
    if (object.value(QLatin1String("format")).toInt() != formatVersion) return std::nullopt;

    ResumeData data;
    data.url = QUrl(object.value(QLatin1String("url")).toString(), QUrl::StrictMode);
    const QString validator = object.value(QLatin1String("validator")).toString();
    data.validator = validator.toLatin1();
    const QJsonValue received = object.value(QLatin1String("bytesReceived"));
    // A missing, textual or fractional count, such as 12.5, becomes -1 and fails the range check
    // below.
    data.bytesReceived = received.toInteger(-1);
    data.partialFileName = object.value(QLatin1String("partialFile")).toString();

    // A line break would end the header this value is sent in. Characters outside Latin-1 are lost
    // in toLatin1(), so converting back and comparing finds them.
    const bool headerSafe = !validator.isEmpty() && !validator.contains(QLatin1Char('\r')) &&
                            !validator.contains(QLatin1Char('\n')) && QString::fromLatin1(data.validator) == validator;
    // Outside input: only an https URL is continued, never one in the clear or of another kind.
    const bool https = data.url.scheme() == QLatin1String("https") && !data.url.host().isEmpty();
    if (!data.url.isValid() || !https || !headerSafe || !received.isDouble() || data.bytesReceived < 0 ||
        !isPartialFileName(data.partialFileName)) {
        return std::nullopt;
    }
    return data;
}

QString ResumeData::newPartialFileName() {
    return QLatin1String(partialPrefix) + newUuidString();
}

bool ResumeData::isPartialFileName(const QString& name) {
    // "kelpa-partial-" and a UUID in upper-case 8-4-4-4-12 form, nothing else.
    static const QLatin1String prefix(partialPrefix);
    // 36 is 32 digits plus four hyphens, so a full name has 50 characters. Checking the size first
    // keeps the indexing below in range.
    if (!name.startsWith(prefix) || name.size() != prefix.size() + 36) return false;
    for (qsizetype i = 0; i < 36; ++i) {
        const QChar c = name[prefix.size() + i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != QLatin1Char('-') : !((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
    }
    return true;
}

}  // namespace kelpa
