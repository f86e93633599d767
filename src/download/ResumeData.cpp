/*
 * Turns the state of a stopped transfer into compact JSON and back, and makes and recognises the
 * names of partial files. encode() picks the form by whether ranges are held beyond the leading
 * bytes, and writes without checking. decode() treats its input as untrusted: it fills a
 * ResumeData first, then accepts or refuses it as a whole, so a caller gets either a consistent
 * record or nothing.
 */
#include "ResumeData.h"

#include "support/Uuid.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace kelpa {
namespace {

constexpr auto partialPrefix = "kelpa-partial-";
constexpr int formatVersion = 1;
constexpr int rangesFormatVersion = 2;
// More ranges than any transfer holds are no data of ours.
constexpr qsizetype maximumRanges = 64;

// Whether later ranges lie in order after the first `held` bytes, apart, none empty, inside `total`.
bool rangesFit(const QList<ResumeData::Range>& ranges, qint64 held, qint64 total) {
    // Each range must start strictly after the previous end, so touching ranges are refused too:
    // with 100 bytes held, [100, 200) fails and [150, 200) passes. Since a range must also end
    // within the total, one good range proves that the held bytes lie inside it as well.
    qint64 previousEnd = held;
    for (const ResumeData::Range& range : ranges) {
        if (range.first <= previousEnd || range.end <= range.first || range.end > total) return false;
        previousEnd = range.end;
    }
    return true;
}

}  // namespace

QByteArray ResumeData::encode() const {
    QJsonObject object;
    object[QLatin1String("url")] = url.toString(QUrl::FullyEncoded);
    object[QLatin1String("validator")] = QString::fromLatin1(validator);
    object[QLatin1String("partialFile")] = partialFileName;
    if (laterRanges.isEmpty()) {
        object[QLatin1String("format")] = formatVersion;
        object[QLatin1String("bytesReceived")] = bytesReceived;
    } else {
        object[QLatin1String("format")] = rangesFormatVersion;
        object[QLatin1String("length")] = totalBytes;
        QJsonArray ranges;
        // The leading bytes become an ordinary first pair. With 100 bytes held, [200, 300) later
        // and a length of 500, the list is [[0,100],[200,300]]; with nothing held from the start
        // it is [[200,300]].
        if (bytesReceived > 0) ranges.append(QJsonArray{0, bytesReceived});
        for (const Range& range : laterRanges) ranges.append(QJsonArray{range.first, range.end});
        object[QLatin1String("ranges")] = ranges;
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<ResumeData> ResumeData::decode(const QByteArray& bytes) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    const int format = object.value(QLatin1String("format")).toInt();
    if (format != formatVersion && format != rangesFormatVersion) return std::nullopt;

    ResumeData data;
    data.url = QUrl(object.value(QLatin1String("url")).toString(), QUrl::StrictMode);
    const QString validator = object.value(QLatin1String("validator")).toString();
    data.validator = validator.toLatin1();
    bool countsGood = true;
    if (format == formatVersion) {
        const QJsonValue received = object.value(QLatin1String("bytesReceived"));
        // A missing or non-integral number becomes -1, which the check below refuses, so it cannot
        // pass for a valid count of zero.
        data.bytesReceived = received.toInteger(-1);
        countsGood = received.isDouble() && data.bytesReceived >= 0;
    } else {
        const QJsonValue length = object.value(QLatin1String("length"));
        data.totalBytes = length.toInteger(-1);
        const QJsonArray ranges = object.value(QLatin1String("ranges")).toArray();
        countsGood = length.isDouble() && data.totalBytes > 0 && !ranges.isEmpty() && ranges.size() <= maximumRanges;
        for (const QJsonValue& value : ranges) {
            const QJsonArray pair = value.toArray();
            const Range range{pair.at(0).toInteger(-1), pair.at(1).toInteger(-1)};
            countsGood = countsGood && pair.size() == 2 && pair.at(0).isDouble() && pair.at(1).isDouble();
            // Reverses the encoding: a first pair starting at 0 gives the leading bytes, and the
            // rest are later ranges. A second pair starting at 0 lands among the later ranges,
            // where rangesFit() refuses it because it does not start after the bytes already held.
            if (range.first == 0 && data.laterRanges.isEmpty() && data.bytesReceived == 0) {
                data.bytesReceived = range.end;
            } else {
                data.laterRanges.append(range);
            }
        }
        // A list with only the leading range is refused, because encode() writes that state in the
        // first form. The checks on the values come before rangesFit(), which relies on a held
        // count that is not negative.
        countsGood = countsGood && data.bytesReceived >= 0 && !data.laterRanges.isEmpty() &&
                     rangesFit(data.laterRanges, data.bytesReceived, data.totalBytes);
    }
    data.partialFileName = object.value(QLatin1String("partialFile")).toString();

    // The validator goes back out as a header value, so a line break in it could start another
    // header. The round trip through Latin-1 catches characters the conversion would have
    // replaced, which would leave a validator the server never sent.
    const bool headerSafe = !validator.isEmpty() && !validator.contains(QLatin1Char('\r')) &&
                            !validator.contains(QLatin1Char('\n')) && QString::fromLatin1(data.validator) == validator;
    // Outside input: only an https URL is continued, never one in the clear or of another kind.
    const bool https = data.url.scheme() == QLatin1String("https") && !data.url.host().isEmpty();
    if (!data.url.isValid() || !https || !headerSafe || !countsGood || !isPartialFileName(data.partialFileName)) {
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
    if (!name.startsWith(prefix) || name.size() != prefix.size() + 36) return false;
    for (qsizetype i = 0; i < 36; ++i) {
        const QChar c = name[prefix.size() + i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        // The fixed length and this character set leave no room for a slash or dots, so an
        // accepted name stays inside the folder it is joined to. Lower-case hex digits are
        // refused.
        if (hyphen ? c != QLatin1Char('-') : !((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
    }
    return true;
}

}  // namespace kelpa
