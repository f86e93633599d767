#include "ResumeAnswer.h"

#include <optional>

namespace kelpa {
namespace {

struct ContentRange {
    qint64 first = -1;  // -1 for "*", the answer of a 416
    qint64 last = -1;
    qint64 completeLength = -1;  // -1 when the server sent "*"
};

// A count of bytes: decimal digits only; -1 for anything else.
qint64 parseCount(QByteArrayView text) {
    if (text.isEmpty() || text.size() > 18) return -1;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// "bytes FIRST-LAST/LENGTH", "bytes FIRST-LAST/*" or, in a 416, "bytes */LENGTH". Parsed by hand: a
// header read once per response needs no regular expression engine in the process.
std::optional<ContentRange> parseContentRange(const QByteArray& value) {
    const QByteArray text = value.trimmed();
    if (!text.startsWith("bytes") || text.size() < 6 || (text[5] != ' ' && text[5] != '\t')) return std::nullopt;
    const QByteArray rest = text.mid(5).trimmed();
    const qsizetype slash = rest.indexOf('/');
    if (slash < 0) return std::nullopt;
    const QByteArrayView range = QByteArrayView(rest).first(slash);
    const QByteArrayView length = QByteArrayView(rest).sliced(slash + 1);
    ContentRange parsed;
    if (length != "*") {
        parsed.completeLength = parseCount(length);
        if (parsed.completeLength < 0) return std::nullopt;
    }
    if (range == "*") return parsed.completeLength >= 0 ? std::optional(parsed) : std::nullopt;
    const qsizetype dash = range.indexOf('-');
    if (dash < 0) return std::nullopt;
    parsed.first = parseCount(range.first(dash));
    parsed.last = parseCount(range.sliced(dash + 1));
    if (parsed.first < 0 || parsed.last < parsed.first) return std::nullopt;
    return parsed;
}

// The complete length of a 416 answer, "bytes */LENGTH"; -1 without one.
qint64 completeLengthOf416(const StreamResponse& response) {
    const auto range = parseContentRange(response.header("Content-Range"));
    return range && range->first < 0 ? range->completeLength : -1;
}

bool isEntityTag(const QByteArray& validator) {
    return validator.startsWith('"') || validator.startsWith("W/");
}

// True when a partial answer names another version than the one whose bytes are held: its validator
// of the stored kind is present and differs.
bool isOtherVersion(const StreamResponse& response, const QByteArray& stored) {
    const QByteArray current = response.header(isEntityTag(stored) ? "ETag" : "Last-Modified");
    return !current.isEmpty() && current != stored;
}

}  // namespace

bool isMatchingRange(const StreamResponse& response, qint64 first, qint64 end, qint64 completeLength,
                     const QByteArray& validator) {
    if (response.statusCode != 206) return false;
    const auto range = parseContentRange(response.header("Content-Range"));
    if (!range || range->first != first || range->last != end - 1 || range->completeLength != completeLength)
        return false;
    const QByteArray current = response.header(isEntityTag(validator) ? "ETag" : "Last-Modified");
    return !validator.isEmpty() && current == validator;
}

ResumeAnswer readResumeAnswer(const StreamResponse& response, qint64 bytesHeld, const QByteArray& storedValidator) {
    using Action = ResumeAnswer::Action;
    const qint64 length = response.contentLength;
    switch (response.statusCode) {
    case 206: {
        const auto range = parseContentRange(response.header("Content-Range"));
        if (!range || range->first < 0 || range->first != bytesHeld) return {Action::wrongRange};
        if (isOtherVersion(response, storedValidator)) return {Action::startAgainFromZero};
        return {Action::append, range->completeLength >= 0 ? range->completeLength
                                : length >= 0              ? bytesHeld + length
                                                           : -1};
    }
    case 416:
        if (completeLengthOf416(response) == bytesHeld) return {Action::alreadyComplete, bytesHeld};
        return {Action::unexpectedStatus};
    case 200: return {Action::replaceFromZero, length};
    default: return {Action::unexpectedStatus};
    }
}

}  // namespace kelpa
