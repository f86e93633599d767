#include "ReleaseInfoParser.h"

#include <QHash>
#include <QList>
#include <QStringList>
#include <QStringView>

#include <optional>
#include <vector>

namespace kelpa::ReleaseInfoParser {

namespace {

using Table = QHash<QString, QString>;

// Space, tab and the other Unicode space separators; line breaks (a carriage return too) are not
// trimmed, so they stay part of a value.
bool isTrimmable(QChar c) {
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QStringView trimmed(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimmable(text[begin])) ++begin;
    while (end > begin && isTrimmable(text[end - 1])) --end;
    return text.sliced(begin, end - begin);
}

bool isSkipped(QStringView trimmedLine) {
    return trimmedLine.isEmpty() || trimmedLine.startsWith(u'#');
}

// Only spaces indent a files block; a tab does not.
qsizetype indentation(QStringView line) {
    qsizetype count = 0;
    while (count < line.size() && line[count] == u' ') ++count;
    return count;
}

struct Pair {
    QString key;
    QString value;
};

// "key: value" (first colon followed by a space) or "key:" with an empty value. Values are taken
// literally: quotes and "#" stay part of them.
std::optional<Pair> splitPair(QStringView text) {
    text = trimmed(text);
    QStringView key;
    QStringView value;
    if (const qsizetype separator = text.indexOf(u": "); separator >= 0) {
        key = trimmed(text.first(separator));
        value = trimmed(text.sliced(separator + 2));
    } else if (text.endsWith(u':')) {
        key = trimmed(text.chopped(1));
    } else {
        return std::nullopt;
    }
    if (key.isEmpty()) return std::nullopt;
    return Pair{key.toString(), value.toString()};
}

struct Manifest {
    Table topLevel;
    std::vector<Table> files;
};

// Reads the records of a files block that starts at line `index`; returns the index of the line
// that ended the block (or the line count when it ran to the end).
qsizetype readFilesBlock(const QList<QStringView>& lines, qsizetype index, std::vector<Table>& files) {
    std::optional<Table> current;
    for (; index < lines.size(); ++index) {
        const QStringView line = lines[index];
        const QStringView text = trimmed(line);
        if (isSkipped(text)) continue;
        if (indentation(line) == 0) break;
        if (text.startsWith(u"- ")) {
            if (current) files.push_back(std::move(*current));
            current.emplace();
            if (auto pair = splitPair(text.sliced(2))) current->insert(pair->key, pair->value);
        } else if (auto pair = splitPair(text); pair && current) {
            // Pairs before the first "- " line belong to no record and are dropped.
            current->insert(pair->key, pair->value);
        }
    }
    if (current) files.push_back(std::move(*current));
    return index;
}

Manifest readManifest(const QString& text) {
    Manifest manifest;
    const QList<QStringView> lines = QStringView(text).split(u'\n');
    qsizetype index = 0;
    while (index < lines.size()) {
        const QStringView line = trimmed(lines[index]);
        if (line == u"files:") {
            index = readFilesBlock(lines, index + 1, manifest.files);
            continue;
        }
        if (!isSkipped(line)) {
            if (auto pair = splitPair(line)) manifest.topLevel.insert(pair->key, pair->value);
        }
        ++index;
    }
    return manifest;
}

const QString* lookUp(const Table* table, const QString& key) {
    if (!table) return nullptr;
    const auto found = table->constFind(key);
    return found == table->constEnd() ? nullptr : &found.value();
}

// A decimal signed 64-bit integer: one optional sign, then ASCII digits only.
std::optional<qint64> parseSize(QStringView text) {
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text = text.sliced(1);
    }
    if (text.isEmpty()) return std::nullopt;
    const quint64 limit = negative ? quint64(1) << 63 : (quint64(1) << 63) - 1;
    quint64 magnitude = 0;
    for (const QChar c : text) {
        if (c.unicode() < u'0' || c.unicode() > u'9') return std::nullopt;
        const quint64 digit = c.unicode() - u'0';
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // Well defined modulo 2^64, which also yields the smallest value for a magnitude of 2^63.
    return negative ? static_cast<qint64>(0 - magnitude) : static_cast<qint64>(magnitude);
}

// Resolves "." and ".." segments of an absolute, encoded path; ".." never climbs above the root.
QString removeDotSegments(QStringView path) {
    const QList<QStringView> segments = path.split(u'/');
    QList<QStringView> kept;
    for (qsizetype i = 1; i < segments.size(); ++i) {
        const QStringView segment = segments[i];
        const bool last = i == segments.size() - 1;
        if (segment == u"." || segment == u"..") {
            if (segment == u".." && !kept.isEmpty()) kept.removeLast();
            if (last) kept.append(QStringView());  // keeps the path naming a directory
            continue;
        }
        kept.append(segment);
    }
    QString result;
    for (const QStringView segment : kept) {
        result += u'/';
        result += segment;
    }
    return result.isEmpty() ? QStringLiteral("/") : result;
}

// The archive path is always relative to the base directory: leading slashes are dropped and every
// character outside the path alphabet is percent-encoded ("?", "#" and "%" included), so the text can
// only add path segments and never becomes a query, fragment, escape sequence or another host. Only a
// literal "." or ".." segment has its usual meaning, and the result stays on the base URL's host.
QUrl appendingPath(const QUrl& baseURL, QStringView archivePath) {
    while (archivePath.startsWith(u'/')) archivePath = archivePath.sliced(1);
    if (archivePath.isEmpty()) return baseURL;

    QString path = baseURL.path(QUrl::FullyEncoded);
    if (!path.endsWith(u'/')) path += u'/';
    bool first = true;
    for (const QStringView segment : archivePath.split(u'/')) {
        if (!first) path += u'/';
        first = false;
        path += QString::fromLatin1(QUrl::toPercentEncoding(segment.toString(), QByteArrayLiteral("!$&'()*+,;=:@")));
    }

    QUrl url = baseURL;
    url.setPath(path.startsWith(u'/') ? removeDotSegments(path) : path, QUrl::StrictMode);
    return url;
}

ErrorPtr missing(const char* key) {
    return std::make_shared<ParseError>(ParseError::missingField(QString::fromLatin1(key)));
}

}  // namespace

QString ParseError::localizedDescription() const {
    return QStringLiteral("The release manifest has no '") + m_field + QStringLiteral("'.");
}

const ParseError* asParseError(const ErrorPtr& error) {
    return dynamic_cast<const ParseError*>(error.get());
}

Result<ReleaseInfo> parse(const QString& text, const QUrl& baseURL) {
    const Manifest manifest = readManifest(text);

    // The archive record: the first whose "url" ends in ".zip" (case-sensitive).
    const Table* record = nullptr;
    for (const Table& file : manifest.files) {
        const QString* url = lookUp(&file, QStringLiteral("url"));
        if (url && url->endsWith(QLatin1String(".zip"))) {
            record = &file;
            break;
        }
    }

    const QString* version = lookUp(&manifest.topLevel, QStringLiteral("version"));
    if (!version) return failure(missing("version"));

    const QString* archivePath =
        record ? lookUp(record, QStringLiteral("url")) : lookUp(&manifest.topLevel, QStringLiteral("path"));
    if (!archivePath) return failure(missing("path"));

    const QString* digest = lookUp(record, QStringLiteral("sha512"));
    if (!digest) digest = lookUp(&manifest.topLevel, QStringLiteral("sha512"));
    if (!digest) return failure(missing("sha512"));

    // A record's own "size" wins even when it is not a number.
    const QString* sizeText = lookUp(record, QStringLiteral("size"));
    if (!sizeText) sizeText = lookUp(&manifest.topLevel, QStringLiteral("size"));

    ReleaseInfo info;
    info.version = *version;
    info.downloadURL = appendingPath(baseURL, *archivePath);
    info.sha512 = *digest;
    if (sizeText) info.fileSizeBytes = parseSize(*sizeText);
    return info;
}

}  // namespace kelpa::ReleaseInfoParser
