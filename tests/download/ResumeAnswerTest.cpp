// The answer to a resumed request, judged from the response head alone: no server, no file.
#include "download/ResumeAnswer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace kelpa {

// Feeds hand-built response heads to readResumeAnswer and compares the action and complete length
// it returns with a table of expected answers. Each row becomes a StreamResponse with a status,
// headers and a content length, judged against a fixed count of held bytes and the row's stored
// validator. GoogleTest finds PrintTo by argument-dependent lookup, so it stays in the namespace
// of ResumeAnswer and outside the unnamed one; a failed comparison then shows readable values.
void PrintTo(const ResumeAnswer& answer, std::ostream* os) {
    *os << "action " << static_cast<int>(answer.action) << ", complete length " << answer.completeLength;
}

namespace {

using Action = ResumeAnswer::Action;

// The ranges in the rows are written around this number. Offsets count from 0, so the first
// missing byte is at 1000: a start of 1001 would leave a gap and a start of 0 would repeat bytes.
// Changing it means rewriting the rows.
constexpr qint64 held = 1000;
// The inner quotes are part of an entity tag's value in HTTP, so they are kept here.
const QByteArray entityTag = "\"v1\"";
// Rows that store this date are matched on Last-Modified; an ETag in the same answer does not
// decide, as the row with "v9" shows.
const QByteArray modified = "Tue, 01 Jul 2025 10:00:00 GMT";

// contentLength is the length of this answer's body, not of the whole file: a 206 for the second
// half of 2000 bytes carries 1000. Rows that expect only an action leave completeLength to
// ResumeAnswer's default.
struct Case {
    const char* name;
    int status;
    HttpHeaders headers;
    qint64 contentLength;  // -1: none sent
    QByteArray storedValidator;
    ResumeAnswer expected;
};

TEST(ResumeAnswerTest, Cases) {
    // Without a complete length in Content-Range, the expected one is 1000 held + 1000 in the body
    // = 2000. If the body's length is missing too, the answer must stay -1, not 1000 + -1 = 999.
    const std::vector<Case> cases = {
        {"206 for the bytes held",
         206,
         {{"Content-Range", "bytes 1000-1999/2000"}, {"ETag", entityTag}},
         1000,
         entityTag,
         {Action::append, 2000}},
        {"206 with the header name in lower case",
         206,
         {{"content-range", "bytes 1000-1999/2000"}},
         1000,
         entityTag,
         {Action::append, 2000}},
        {"206 without a complete length: the bytes held and the body's length",
         206,
         {{"Content-Range", "bytes 1000-1999/*"}},
         1000,
         entityTag,
         {Action::append, 2000}},
        {"206 without any length", 206, {{"Content-Range", "bytes 1000-1999/*"}}, -1, entityTag, {Action::append, -1}},
        {"206 without a validator is taken as the stored version",
         206,
         {{"Content-Range", "bytes 1000-1999/2000"}},
         1000,
         entityTag,
         {Action::append, 2000}},
        {"206 starting before the bytes held",
         206,
         {{"Content-Range", "bytes 0-1999/2000"}},
         2000,
         entityTag,
         {Action::wrongRange}},
        {"206 starting after the bytes held",
         206,
         {{"Content-Range", "bytes 1001-1999/2000"}},
         999,
         entityTag,
         {Action::wrongRange}},
        {"206 without Content-Range", 206, {}, 1000, entityTag, {Action::wrongRange}},
        {"206 with the unsatisfied form", 206, {{"Content-Range", "bytes */2000"}}, 0, entityTag, {Action::wrongRange}},
        {"206 with a range that ends before it starts",
         206,
         {{"Content-Range", "bytes 1000-999/2000"}},
         0,
         entityTag,
         {Action::wrongRange}},
        {"206 in another unit",
         206,
         {{"Content-Range", "items 1000-1999/2000"}},
         1000,
         entityTag,
         {Action::wrongRange}},
        {"206 of another entity tag",
         206,
         {{"Content-Range", "bytes 1000-1999/2000"}, {"ETag", "\"v2\""}},
         1000,
         entityTag,
         {Action::startAgainFromZero}},
        {"206 of another modification date",
         206,
         {{"Content-Range", "bytes 1000-1999/2000"}, {"Last-Modified", "Wed, 02 Jul 2025 10:00:00 GMT"}},
         1000,
         modified,
         {Action::startAgainFromZero}},
        {"206 of the stored date, with an entity tag beside it",
         206,
         {{"Content-Range", "bytes 1000-1999/2000"}, {"Last-Modified", modified}, {"ETag", "\"v9\""}},
         1000,
         modified,
         {Action::append, 2000}},
        {"416 for exactly the bytes held",
         416,
         {{"Content-Range", "bytes */1000"}},
         0,
         entityTag,
         {Action::alreadyComplete, 1000}},
        {"416 naming another length",
         416,
         {{"Content-Range", "bytes */1001"}},
         0,
         entityTag,
         {Action::unexpectedStatus}},
        {"416 without a length", 416, {{"Content-Range", "bytes */*"}}, 0, entityTag, {Action::unexpectedStatus}},
        {"416 without Content-Range", 416, {}, 0, entityTag, {Action::unexpectedStatus}},
        {"416 naming a range instead of \"*\"",
         416,
         {{"Content-Range", "bytes 0-999/1000"}},
         0,
         entityTag,
         {Action::unexpectedStatus}},
        // A count has at most 18 digits, so it always fits; a longer one is no count.
        {"206 with an 18-digit length",
         206,
         {{"Content-Range", "bytes 1000-1999/999999999999999999"}},
         1000,
         entityTag,
         {Action::append, 999999999999999999}},
        {"206 with a 19-digit length",
         206,
         {{"Content-Range", "bytes 1000-1999/1000000000000000000"}},
         1000,
         entityTag,
         {Action::wrongRange}},
        {"200: the whole body again", 200, {{"ETag", "\"v2\""}}, 5000, entityTag, {Action::replaceFromZero, 5000}},
        {"200 without a length", 200, {}, -1, entityTag, {Action::replaceFromZero, -1}},
        {"200 of the stored version too", 200, {{"ETag", entityTag}}, 2000, entityTag, {Action::replaceFromZero, 2000}},
        {"an error status", 500, {}, 4, entityTag, {Action::unexpectedStatus}},
        {"not modified", 304, {}, -1, entityTag, {Action::unexpectedStatus}},
    };
    for (const Case& c : cases) {
        // All rows share one expectation, so the trace is what tells which row failed.
        SCOPED_TRACE(c.name);
        // Built anew for each row, so no header carries over into the next.
        StreamResponse response;
        response.statusCode = c.status;
        response.headers = c.headers;
        response.contentLength = c.contentLength;
        // A non-fatal check, so the remaining rows still run after a mismatch.
        EXPECT_EQ(readResumeAnswer(response, held, c.storedValidator), c.expected);
    }
}

}  // namespace
}  // namespace kelpa
