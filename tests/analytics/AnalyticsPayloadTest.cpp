// The common parameters, the log values and the JSON body of one event.
#include "testing/QtPrinting.h"

#include "analytics/AnalyticsPayload.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace kelpa;
using namespace Qt::Literals::StringLiterals;

namespace {

// The values that differ from one run or machine to another: session number, system version,
// device and installer version. The platform, brand and engagement time are not among them;
// commonParameters supplies those itself.
const CommonValues common{17092944001234, QStringLiteral("Debian GNU/Linux 12 (bookworm) (Linux 6.1.0)"),
                          QStringLiteral("device"), QStringLiteral("2.4.1")};

// Gives the first entry under the key as text, integers in decimal. The marker for a missing key
// differs from the values expected below, so an absent parameter fails the comparison visibly.
// Since integers and texts look alike here, a check of the type needs the variant itself.
QString text(const EventParams& params, const char* key) {
    for (const auto& [k, v] : params) {
        if (k == QLatin1String(key))
            return std::holds_alternative<QString>(v) ? std::get<QString>(v) : QString::number(std::get<qint64>(v));
    }
    return QStringLiteral("<missing>");
}

}  // namespace

TEST(Payload, CommonParametersWinAndEverythingElseStays) {
    // Four entries go in, of which platform and session_id share their keys with common ones. The
    // seven common parameters therefore add five entries: 4 + 7 − 2 = 9.
    const EventParams event{{QStringLiteral("action"), QStringLiteral("download_started")},
                            {QStringLiteral("platform"), QStringLiteral("linux_arm64")},
                            {QStringLiteral("session_id"), qint64{7}},
                            {QStringLiteral("error_code"), qint64{-1}}};
    const EventParams merged = commonParameters(event, common);
    ASSERT_EQ(merged.size(), 9);
    // Replaced in place; the others appended in their fixed order.
    const QStringList keys = [&] {
        QStringList k;
        for (const auto& entry : merged) k << entry.first;
        return k;
    }();
    EXPECT_EQ(keys,
              (QStringList{u"action"_s, u"platform"_s, u"session_id"_s, u"error_code"_s, u"engagement_time_msec"_s,
                           u"os_version"_s, u"device_id"_s, u"brand"_s, u"installer_version"_s}));
    // The common value replaces the event's own, so an event cannot choose its platform or
    // session. Comparing variants checks the type along with the value.
    EXPECT_EQ(merged[1].second, EventValue(QStringLiteral("mac_x64")));
    EXPECT_EQ(merged[2].second, EventValue(common.sessionID));
    // A key that is not a common one keeps its value and its place.
    EXPECT_EQ(merged[3].second, EventValue(qint64{-1}));
    EXPECT_EQ(text(merged, "engagement_time_msec"), QStringLiteral("100"));
    // The text comparison above would also accept the string "100", so the stored type is checked
    // on its own.
    EXPECT_TRUE(std::holds_alternative<qint64>(merged[4].second));
    EXPECT_EQ(text(merged, "brand"), QStringLiteral("global"));
    EXPECT_EQ(text(merged, "os_version"), common.osVersion);
    EXPECT_EQ(text(merged, "device_id"), QStringLiteral("device"));
    EXPECT_EQ(text(merged, "installer_version"), QStringLiteral("2.4.1"));
}

// Values for the log line are looked up by key: texts stay as they are, integers become decimal,
// and a key that is absent, even from an empty list, gives "none" rather than an empty text.
TEST(Payload, LogValuesAreTextsIntegersOrNone) {
    const EventParams params{{QStringLiteral("action"), qint64{42}},
                             {QStringLiteral("campaign_id"), QStringLiteral("Spring 24")}};
    EXPECT_EQ(logValue(params, QStringLiteral("action")), QStringLiteral("42"));
    EXPECT_EQ(logValue(params, QStringLiteral("campaign_id")), QStringLiteral("Spring 24"));
    EXPECT_EQ(logValue(params, QStringLiteral("missing")), QStringLiteral("none"));
    EXPECT_EQ(logValue({}, QStringLiteral("action")), QStringLiteral("none"));
}

TEST(Payload, BodyIsCompactJsonWithExactlyTheClientAndOneEvent) {
    // Three event parameters that share no key with the common ones, so ten are expected in the
    // parsed body. The message holds a quote and a line feed, both of which JSON must escape.
    const EventParams params =
        commonParameters({{QStringLiteral("action"), QStringLiteral("install_failed")},
                          {QStringLiteral("error_code"), qint64{-1009}},
                          {QStringLiteral("error_message"), QStringLiteral("caf\u00e9 \"quoted\"\n")}},
                         common);
    const std::optional<QByteArray> body = eventBody(QStringLiteral("client"), QStringLiteral("stub_install"), params);
    ASSERT_TRUE(body);
    // The line feed in the message has to appear as an escape, so a raw one could come only from a
    // missing escape or from indented output.
    EXPECT_FALSE(body->contains('\n'));
    // None of the values contains a colon followed by a space, so a match could come only from the
    // formatting.
    EXPECT_FALSE(body->contains(": ")) << "compact";
    EXPECT_TRUE(body->contains("caf\xc3\xa9")) << "UTF-8, not escaped";
    // Integers as JSON integers, never as 100.0 or "100".
    EXPECT_TRUE(body->contains("\"engagement_time_msec\":100,") || body->contains("\"engagement_time_msec\":100}"));
    // The number is below 2^53, so a reader that holds JSON numbers as doubles still gets it
    // exactly.
    EXPECT_TRUE(body->contains("\"session_id\":17092944001234"));
    EXPECT_TRUE(body->contains("\"error_code\":-1009"));

    QJsonParseError error;
    // The byte checks above pin the formatting; parsing the body again pins its structure and
    // shows that the escapes read back as the original text.
    const QJsonObject document = QJsonDocument::fromJson(*body, &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    // QJsonObject gives its keys sorted, so this fixes which members exist and not their order in
    // the bytes.
    EXPECT_EQ(document.keys(), (QStringList{u"client_id"_s, u"events"_s}));
    EXPECT_EQ(document.value(QStringLiteral("client_id")).toString(), QStringLiteral("client"));
    const QJsonArray events = document.value(QStringLiteral("events")).toArray();
    ASSERT_EQ(events.size(), 1);
    const QJsonObject event = events[0].toObject();
    EXPECT_EQ(event.keys(), (QStringList{u"name"_s, u"params"_s}));
    EXPECT_EQ(event.value(QStringLiteral("name")).toString(), QStringLiteral("stub_install"));
    const QJsonObject json = event.value(QStringLiteral("params")).toObject();
    EXPECT_EQ(json.size(), 10);
    EXPECT_EQ(json.value(QStringLiteral("error_message")).toString(), QStringLiteral("caf\u00e9 \"quoted\"\n"));
    EXPECT_EQ(json.value(QStringLiteral("platform")).toString(), QStringLiteral("mac_x64"));
}

// An event without parameters is still valid: it has a body, and params holds the common entries
// alone. The expected keys are in sorted order, as QJsonObject lists them, not in the order in
// which they were appended.
TEST(Payload, EmptyParametersGoOutWithTheSevenCommonOnes) {
    const std::optional<QByteArray> body =
        eventBody(QStringLiteral("c"), QStringLiteral("e"), commonParameters({}, common));
    ASSERT_TRUE(body);
    const QJsonObject params = QJsonDocument::fromJson(*body)
                                   .object()[QStringLiteral("events")]
                                   .toArray()[0]
                                   .toObject()[QStringLiteral("params")]
                                   .toObject();
    EXPECT_EQ(params.keys(), (QStringList{u"brand"_s, u"device_id"_s, u"engagement_time_msec"_s, u"installer_version"_s,
                                          u"os_version"_s, u"platform"_s, u"session_id"_s}));
}

// Half of a surrogate pair cannot be encoded in UTF-8. The body is refused as a whole, whether the
// half stands in a value, a parameter key or the event name, instead of going out with a
// replacement character.
TEST(Payload, ATextWithoutUtf8FormHasNoBody) {
    const QString loneSurrogate(QChar(0xd800));
    EXPECT_FALSE(
        eventBody(QStringLiteral("c"), QStringLiteral("e"), {{QStringLiteral("error_message"), loneSurrogate}}));
    EXPECT_FALSE(eventBody(QStringLiteral("c"), QStringLiteral("e"), {{loneSurrogate, QStringLiteral("value")}}));
    EXPECT_FALSE(eventBody(QStringLiteral("c"), loneSurrogate, {}));
    // A paired surrogate (one character outside the BMP) is fine.
    EXPECT_TRUE(eventBody(QStringLiteral("c"), QStringLiteral("e"),
                          {{QStringLiteral("m"), QString::fromUtf8("\xf0\x9f\x8c\x8a")}}));
}
