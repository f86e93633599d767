/*
 * Checks parsePropertyList() from both sides: a document with nested values must come back as the
 * matching Qt types, and malformed or too deeply nested input must give an error of the
 * "PropertyList" domain. The good document gets its XML header and root element from plist(). The
 * bad ones are written out whole, because several of them are wrong at the root or never close it.
 * Each test asserts success or failure before it touches the value or the error.
 */
#include "support/PropertyList.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kelpa;

namespace {

// The body lands directly inside the root element, so it should hold one complete value.
QByteArray plist(const char* body) {
    return QByteArray(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">)") +
           body + "</plist>\n";
}

TEST(PropertyList, ReadsNestedValuesOfEveryKind) {
    // The odd spacing is deliberate: spaces around the string's text must survive, while the line
    // breaks and indentation inside the data element must not disturb its decoding.
    const auto value = parsePropertyList(plist(R"(
<dict>
  <key>CFBundleExecutable</key><string> kelpa &amp; co </string>
  <key>count</key><integer>-42</integer>
  <key>ratio</key><real>1.5</real>
  <key>yes</key><true/>
  <key>no</key><false/>
  <key>blob</key><data>
    aGVs
    bG8=
  </data>
  <key>when</key><date>2024-03-01T12:00:00Z</date>
  <key>system-entities</key>
  <array>
    <dict><key>mount-point</key><string>/Volumes/Kelpa Installer</string></dict>
    <dict/>
  </array>
  <key>empty</key><string></string>
</dict>)"));
    ASSERT_TRUE(value) << value.error()->localizedDescription().toStdString();
    const QVariantMap map = value->toMap();
    EXPECT_EQ(map.value(QStringLiteral("CFBundleExecutable")).toString(), QStringLiteral(" kelpa & co "));
    EXPECT_EQ(map.value(QStringLiteral("count")).toLongLong(), -42);
    EXPECT_EQ(map.value(QStringLiteral("ratio")).toDouble(), 1.5);
    EXPECT_EQ(map.value(QStringLiteral("yes")), QVariant(true));
    EXPECT_EQ(map.value(QStringLiteral("no")), QVariant(false));
    // The two indented pieces decode as one run: "aGVs" gives "hel" and "bG8=" gives "lo".
    EXPECT_EQ(map.value(QStringLiteral("blob")).toByteArray(), QByteArray("hello"));
    EXPECT_EQ(map.value(QStringLiteral("when")).toDateTime(), QDateTime(QDate(2024, 3, 1), QTime(12, 0), Qt::UTC));
    const QVariantList entities = map.value(QStringLiteral("system-entities")).toList();
    // Must hold before the entries are indexed; the empty dict counts as an entry and is not
    // dropped.
    ASSERT_EQ(entities.size(), 2);
    EXPECT_EQ(entities[0].toMap().value(QStringLiteral("mount-point")).toString(),
              QStringLiteral("/Volumes/Kelpa Installer"));
    EXPECT_TRUE(entities[1].toMap().isEmpty());
    // A null and an empty QString compare equal, so this asks for an empty string under the key; a
    // missing key would give an invalid variant instead.
    EXPECT_EQ(map.value(QStringLiteral("empty")), QVariant(QString()));
}

// The name becomes part of the test's name through the generator below, so it must be unique and
// made of letters and digits, without spaces.
struct BadCase {
    const char* name;
    const char* xml;
};

class PropertyListBadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(PropertyListBadInput, FailsWithAPropertyListError) {
    const auto value = parsePropertyList(QByteArray(GetParam().xml));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error()->domain(), QStringLiteral("PropertyList"));
}

// Several cases are good up to one point, so a reader that returned what it had so far would fail
// them: "Unclosed" has a complete key and value but no closing tags, and "12x" starts with a valid
// number.
INSTANTIATE_TEST_SUITE_P(Cases, PropertyListBadInput,
                         ::testing::Values(BadCase{"NotXml", "not a plist"}, BadCase{"Empty", ""},
                                           BadCase{"OtherRoot", "<html><dict/></html>"},
                                           BadCase{"Unclosed", "<plist><dict><key>a</key><string>b</string>"},
                                           BadCase{"KeyWithoutValue", "<plist><dict><key>a</key></dict></plist>"},
                                           BadCase{"ValueWithoutKey", "<plist><dict><string>b</string></dict></plist>"},
                                           BadCase{"BadInteger", "<plist><integer>12x</integer></plist>"},
                                           BadCase{"BadData", "<plist><data>!!!</data></plist>"},
                                           BadCase{"UnknownElement", "<plist><set/></plist>"},
                                           BadCase{"ElementInsideString", "<plist><string>a<b/></string></plist>"}),
                         [](const ::testing::TestParamInfo<BadCase>& param) { return std::string(param.param.name); });

// At most 64 dicts and arrays deep (the reader recurses per level, and 200,000 levels overflowed its
// stack): a deeper one is no property list.
TEST(PropertyList, DeeperThanTheBoundIsNoPropertyList) {
    // A depth of 2 gives two arrays, one inside the other, and the innermost is empty, so depth is
    // the only thing that varies.
    auto nested = [](int depth) -> QByteArray {
        return QByteArray("<plist>") + QByteArray("<array>").repeated(depth) + QByteArray("</array>").repeated(depth) +
               "</plist>";
    };
    EXPECT_TRUE(parsePropertyList(nested(64)).ok());
    // 65 is the first depth past the bound and pins its exact place; 200000 shows that the reader
    // gives up at the bound instead of descending through all the levels.
    for (const int depth : {65, 200000}) {
        const auto value = parsePropertyList(nested(depth));
        ASSERT_FALSE(value) << depth;
        EXPECT_EQ(value.error()->domain(), QStringLiteral("PropertyList"));
    }
}

}  // namespace
