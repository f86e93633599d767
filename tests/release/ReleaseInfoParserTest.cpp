/*
 * Runs manifest texts through ReleaseInfoParser::parse and compares the release or the missing key
 * with what a table expects. Each row is a test of its own: the actual and the expected outcome
 * are both turned into one line of text by the describe overloads, so a failure shows the two side
 * by side. Successful rows are then compared again as values. Two further tests cover how the
 * archive path joins different base URLs and how a parse error is told from other errors. The
 * tests need no network and share only constants, so they can run in any order.
 */
#include "release/ReleaseInfoParser.h"

#include "flow/InstallerError.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

using namespace kelpa;

namespace {

// Ends with a slash, so "kelpa.zip" gives .../download/kelpa.zip. The parser only builds addresses
// from it and contacts nobody.
const QUrl kBase(QStringLiteral("https://releases.kelpa.test/download/"));

// What a manifest should give: the release (download URL in its encoded form) or the missing key.
struct Release {
    const char* version;
    const char* url;
    const char* sha512;
    // None covers both a manifest without a size and one whose size is not a valid number; neither
    // makes the parse fail.
    std::optional<qint64> size;
};
// Holds the first key found missing in the order version, path, sha512, even if later ones are
// missing too.
struct Missing {
    const char* field;
};

struct Case {
    // Becomes part of the name of the test, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    QString manifest;
    // Exactly one of the two outcomes, so a row cannot expect a release and an error together.
    std::variant<Release, Missing> expected;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing test would print the
// raw bytes of the Case.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// One readable line per outcome, with line breaks made visible, so a failure shows what differs.
std::string visible(const QString& text) {
    QString shown = text;
    // Works on a copy. The brackets added below also show spaces at the ends: a version that kept
    // its carriage return reads [1.0\r].
    shown.replace(u'\r', QLatin1String("\\r")).replace(u'\n', QLatin1String("\\n"));
    return "[" + shown.toStdString() + "]";
}

// The actual and the expected release both end up here, so a difference in the text comes from the
// values and never from the formatting.
std::string describe(const QString& version, const QString& url, const QString& sha512, std::optional<qint64> size) {
    return "version=" + visible(version) + " url=" + visible(url) + " sha512=" + visible(sha512) +
           " size=" + (size ? std::to_string(*size) : std::string("none"));
}

// An error that is not a parse error becomes "other error", a text that no expected outcome
// produces, so such a case always fails.
std::string describe(const Result<ReleaseInfo>& result) {
    if (!result) {
        const auto* parseError = ReleaseInfoParser::asParseError(result.error());
        return parseError ? "missingField" + visible(parseError->field()) : std::string("other error");
    }
    // The encoded form keeps a space (%20) apart from a literal percent sign (%25), which a
    // decoded form could blur.
    return describe(result->version, result->downloadURL.toString(QUrl::FullyEncoded), result->sha512,
                    result->fileSizeBytes);
}

// The expected URL is used as written and not passed through QUrl, which might tidy an encoding
// and hide a mistake in it.
std::string describe(const std::variant<Release, Missing>& expected) {
    if (const auto* missing = std::get_if<Missing>(&expected))
        return "missingField" + visible(QString::fromUtf8(missing->field));
    const Release& r = std::get<Release>(expected);
    return describe(QString::fromUtf8(r.version), QString::fromUtf8(r.url), QString::fromUtf8(r.sha512), r.size);
}

// Puts the line end after each part, the last one included: "a" and "b" give "a\nb\n". A text
// without a final line end has to be written out, as BlockRunsToTheEnd does.
QString lines(std::initializer_list<const char*> parts, const char* end = "\n") {
    QString text;
    for (const char* part : parts) text += QString::fromUtf8(part) + QString::fromUtf8(end);
    return text;
}

// The largest and smallest sizes that still count. One step beyond either gives no size; it
// neither wraps around nor stops at the limit.
constexpr qint64 kMax = std::numeric_limits<qint64>::max();
constexpr qint64 kMin = std::numeric_limits<qint64>::min();

// What a top-level "path: kelpa.zip" gives. Rows that also list an archive under "files:" expect
// it to show that the listed one was not chosen.
constexpr const char* kUrl = "https://releases.kelpa.test/download/kelpa.zip";

// The first record whose url ends in lower-case ".zip" wins over the top-level path. A digest or
// size that record lacks comes from the top level, but a size it has and that is no number hides
// the top-level one. In ZipAfterDiskImageWinsOverTopLevel a.dmg is passed over and b.zip gives ZIP
// and 2, not TOP and 3. With no such record the top-level path is used, and without that "path" is
// missing. A block under "files:" ends at the first line that is neither indented with a plain
// space, empty nor a comment.
const Case kCases[] = {
    // What release tools write: the archive in "files:", the legacy top-level copy, a quoted date.
    {"ReleaseToolManifest",
     lines({"version: 2.4.1", "files:", "  - url: Kelpa-2.4.1-arm64-mac.zip",
            "    sha512: Zm9vYmFy+/zip==", "    size: 187654321", "  - url: Kelpa-2.4.1-arm64.dmg",
            "    sha512: Zm9vYmFy+/dmg==", "    size: 190000000", "path: Kelpa-2.4.1-arm64-mac.zip",
            "sha512: Zm9vYmFy+/zip==", "releaseDate: '2024-05-02T10:11:12.345Z'"}),
     Release{"2.4.1", "https://releases.kelpa.test/download/Kelpa-2.4.1-arm64-mac.zip", "Zm9vYmFy+/zip==", 187654321}},
    {"ZipAfterDiskImageWinsOverTopLevel",
     lines({"version: 1.0", "files:", "  - url: a.dmg", "    sha512: DMG", "    size: 1", "  - url: b.zip",
            "    sha512: ZIP", "    size: 2", "path: top.zip", "sha512: TOP", "size: 3"}),
     Release{"1.0", "https://releases.kelpa.test/download/b.zip", "ZIP", 2}},
    {"FirstZipRecordIsChosen",
     lines({"version: 1.0", "files:", "  - sha512: NOURL", "  - url: first.zip", "    sha512: ONE",
            "  - url: second.zip", "    sha512: TWO"}),
     Release{"1.0", "https://releases.kelpa.test/download/first.zip", "ONE", std::nullopt}},
    {"RecordWithoutDigestOrSizeFallsBackToTopLevel",
     lines({"version: 1.0", "sha512: TOP", "size: 99", "files:", "  - url: a.zip"}),
     Release{"1.0", "https://releases.kelpa.test/download/a.zip", "TOP", 99}},
    {"RecordSizeThatIsNoNumberHidesTopLevelSize",
     lines({"version: 1.0", "size: 1234", "files:", "  - url: a.zip", "    sha512: X", "    size: 1,234"}),
     Release{"1.0", "https://releases.kelpa.test/download/a.zip", "X", std::nullopt}},
    {"UpperCaseExtensionIsNotChosen",
     lines({"version: 1.0", "files:", "  - url: A.ZIP", "    sha512: REC", "path: kelpa.zip", "sha512: TOP"}),
     Release{"1.0", kUrl, "TOP", std::nullopt}},
    {"UnindentedListItemsEndTheBlock",
     lines({"version: 1.0", "files:", "- url: listed.zip", "  sha512: REC", "path: kelpa.zip", "sha512: TOP"}),
     Release{"1.0", kUrl, "TOP", std::nullopt}},
    {"TabIndentedItemEndsTheBlock",
     lines({"version: 1.0", "files:", "\t- url: tab.zip", "\t  sha512: REC", "path: kelpa.zip", "sha512: TOP"}),
     Release{"1.0", kUrl, "TOP", std::nullopt}},
    {"NoBreakSpaceIndentedItemEndsTheBlock",
     lines({"version: 1.0", "files:", "\u00a0 - url: nbsp.zip", "path: kelpa.zip", "sha512: TOP"}),
     Release{"1.0", kUrl, "TOP", std::nullopt}},
    {"CommentInColumnOneAndEmptyLinesKeepTheBlock",
     lines({"version: 1.0", "files:", "# the archive", "", "  - url: a.zip", "", "# its digest", "    sha512: REC"}),
     Release{"1.0", "https://releases.kelpa.test/download/a.zip", "REC", std::nullopt}},
    {"PairsBeforeTheFirstItemAreDropped",
     lines({"version: 1.0", "sha512: TOP", "files:", "  url: early.zip", "  sha512: EARLY", "  - url: a.zip"}),
     Release{"1.0", "https://releases.kelpa.test/download/a.zip", "TOP", std::nullopt}},
    {"ItemWithoutPairStillStartsARecord",
     lines({"version: 1.0", "files:", "  - archive", "    url: a.zip", "    sha512: REC"}),
     Release{"1.0", "https://releases.kelpa.test/download/a.zip", "REC", std::nullopt}},
    {"IndentedLinesOutsideABlockAreTopLevel", lines({"  version: 1.0", "    path: kelpa.zip", "\tsha512: TOP"}),
     Release{"1.0", kUrl, "TOP", std::nullopt}},
    {"SeveralBlocksShareOneList",
     lines({"files:", "  - url: a.dmg", "version: 1.0", "files:", "  - url: b.zip", "    sha512: B"}),
     Release{"1.0", "https://releases.kelpa.test/download/b.zip", "B", std::nullopt}},
    {"BlockRunsToTheEnd", QStringLiteral("version: 1.0\nfiles:\n  - url: a.zip\n    sha512: END"),
     Release{"1.0", "https://releases.kelpa.test/download/a.zip", "END", std::nullopt}},
    {"RepeatedKeysLastWins",
     lines({"version: 1.0", "version: 2.0", "path: old.zip", "path: kelpa.zip", "sha512: A", "files:", "  - url: x.dmg",
            "    url: new.zip", "    sha512: B", "    sha512: C"}),
     Release{"2.0", "https://releases.kelpa.test/download/new.zip", "C", std::nullopt}},
    {"ValuesAreLiteral", lines({"version: \"1.0\" # beta", "path: 'kelpa.zip'", "sha512: a\\nb", "size: '42'"}),
     Release{"\"1.0\" # beta", "https://releases.kelpa.test/download/'kelpa.zip'", "a\\nb", std::nullopt}},
    {"ValueMayHoldColonSpace", lines({"version: 1.0: rc", "path: kelpa.zip", "sha512: X"}),
     Release{"1.0: rc", kUrl, "X", std::nullopt}},
    {"EmptyValuesArePresent", lines({"version:", "path:", "sha512:"}),
     Release{"", "https://releases.kelpa.test/download/", "", std::nullopt}},
    {"UnicodeSpacesAreTrimmed",
     lines({"\u2003version: \u30002.0\u00a0\u202f", "path: \u2009kelpa.zip\t", "sha512: \t\u205fX\u1680",
            "size: \u200a7"}),
     Release{"2.0", kUrl, "X", 7}},
    {"LineSeparatorIsKept", lines({"version: 1.0\u2028", "path: kelpa.zip", "sha512: X"}),
     Release{"1.0\u2028", kUrl, "X", std::nullopt}},
    // Carriage returns are no whitespace here: "files:\r" is no block and every value keeps its CR.
    {"CarriageReturnLineEnds",
     lines({"version: 1.0", "files:", "  - url: a.zip", "path: kelpa.zip", "sha512: X", "size: 5"}, "\r\n"),
     Release{"1.0\r", "https://releases.kelpa.test/download/kelpa.zip%0D", "X\r", std::nullopt}},

    // Sizes.
    {"SizePlusSign", lines({"version: 1", "path: kelpa.zip", "sha512: X", "size: +42"}), Release{"1", kUrl, "X", 42}},
    {"SizeMinusOne", lines({"version: 1", "path: kelpa.zip", "sha512: X", "size: -1"}), Release{"1", kUrl, "X", -1}},
    {"SizeLeadingZeros", lines({"version: 1", "path: kelpa.zip", "sha512: X", "size: 007"}),
     Release{"1", kUrl, "X", 7}},
    {"SizeLargest", lines({"version: 1", "path: kelpa.zip", "sha512: X", "size: 9223372036854775807"}),
     Release{"1", kUrl, "X", kMax}},
    {"SizeSmallest", lines({"version: 1", "path: kelpa.zip", "sha512: X", "size: -9223372036854775808"}),
     Release{"1", kUrl, "X", kMin}},
    {"SizeOneAboveLargest", lines({"version: 1", "path: kelpa.zip", "sha512: X", "size: 9223372036854775808"}),
     Release{"1", kUrl, "X", std::nullopt}},
    {"SizeOneBelowSmallest", lines({"version: 1", "path: kelpa.zip", "sha512: X", "size: -9223372036854775809"}),
     Release{"1", kUrl, "X", std::nullopt}},
    {"SizeEmpty", lines({"version: 1", "path: kelpa.zip", "sha512: X", "size:"}),
     Release{"1", kUrl, "X", std::nullopt}},
    {"SizeFraction", lines({"version: 1", "path: kelpa.zip", "sha512: X", "size: 1.5"}),
     Release{"1", kUrl, "X", std::nullopt}},
    {"SizeSignOnly", lines({"version: 1", "path: kelpa.zip", "sha512: X", "size: -"}),
     Release{"1", kUrl, "X", std::nullopt}},
    {"SizeTwoSigns", lines({"version: 1", "path: kelpa.zip", "sha512: X", "size: +-1"}),
     Release{"1", kUrl, "X", std::nullopt}},
    {"SizeHex", lines({"version: 1", "path: kelpa.zip", "sha512: X", "size: 0x10"}),
     Release{"1", kUrl, "X", std::nullopt}},
    {"SizeInnerSpace", lines({"version: 1", "path: kelpa.zip", "sha512: X", "size: 4 2"}),
     Release{"1", kUrl, "X", std::nullopt}},
    {"SizeNonAsciiDigits", lines({"version: 1", "path: kelpa.zip", "sha512: X", "size: \u0664\u0662"}),
     Release{"1", kUrl, "X", std::nullopt}},
    {"SizeFullWidthDigits", lines({"version: 1", "path: kelpa.zip", "sha512: X", "size: \uff14\uff12"}),
     Release{"1", kUrl, "X", std::nullopt}},

    // Archive paths: always a relative path under the base directory.
    {"PathWithSpace", lines({"version: 1", "path: Kelpa Setup.zip", "sha512: X"}),
     Release{"1", "https://releases.kelpa.test/download/Kelpa%20Setup.zip", "X", std::nullopt}},
    {"PathWithFolder", lines({"version: 1", "path: mac/kelpa.zip", "sha512: X"}),
     Release{"1", "https://releases.kelpa.test/download/mac/kelpa.zip", "X", std::nullopt}},
    {"PathThatIsAFullUrl", lines({"version: 1", "path: https://elsewhere.test/y.zip", "sha512: X"}),
     Release{"1", "https://releases.kelpa.test/download/https://elsewhere.test/y.zip", "X", std::nullopt}},
    {"PathWithLeadingSlashStaysRelative", lines({"version: 1", "path: //elsewhere.test/y.zip", "sha512: X"}),
     Release{"1", "https://releases.kelpa.test/download/elsewhere.test/y.zip", "X", std::nullopt}},
    {"PathQuestionMarkIsNoQuery", lines({"version: 1", "path: kelpa.zip?token=1", "sha512: X"}),
     Release{"1", "https://releases.kelpa.test/download/kelpa.zip%3Ftoken=1", "X", std::nullopt}},
    {"PathHashIsNoFragment", lines({"version: 1", "path: kelpa#1.zip", "sha512: X"}),
     Release{"1", "https://releases.kelpa.test/download/kelpa%231.zip", "X", std::nullopt}},
    {"PathPercentIsLiteral", lines({"version: 1", "path: 100%25/%2e%2e/kelpa.zip", "sha512: X"}),
     Release{"1", "https://releases.kelpa.test/download/100%2525/%252e%252e/kelpa.zip", "X", std::nullopt}},
    {"PathBackslashIsLiteral", lines({"version: 1", "path: ..\\kelpa.zip", "sha512: X"}),
     Release{"1", "https://releases.kelpa.test/download/..%5Ckelpa.zip", "X", std::nullopt}},
    {"PathDotSegmentsResolve", lines({"version: 1", "path: ./beta/../mac/./kelpa.zip", "sha512: X"}),
     Release{"1", "https://releases.kelpa.test/download/mac/kelpa.zip", "X", std::nullopt}},
    {"PathParentStopsAtRoot", lines({"version: 1", "path: ../../../../kelpa.zip", "sha512: X"}),
     Release{"1", "https://releases.kelpa.test/kelpa.zip", "X", std::nullopt}},
    {"PathDotsInsideASegmentAreLiteral", lines({"version: 1", "path: ..kelpa...zip", "sha512: X"}),
     Release{"1", "https://releases.kelpa.test/download/..kelpa...zip", "X", std::nullopt}},
    {"PathNonAscii", lines({"version: 1", "path: k\u00e9lpa.zip", "sha512: X"}),
     Release{"1", "https://releases.kelpa.test/download/k%C3%A9lpa.zip", "X", std::nullopt}},

    // Failures, in the order version, path, sha512.
    {"EmptyText", QString(), Missing{"version"}},
    {"LacksAllThree", lines({"name: kelpa", "releaseDate: '2024-05-02'"}), Missing{"version"}},
    {"HtmlErrorPage", lines({"<html><head><title>404 Not Found</title></head>", "<body>version: none</body></html>"}),
     Missing{"version"}},
    {"ColonWithoutSpaceIsNoPair", lines({"version:1.0", "path: kelpa.zip", "sha512: X"}), Missing{"version"}},
    {"ColonWithTabIsNoPair", lines({"version:\t1.0", "path: kelpa.zip", "sha512: X"}), Missing{"version"}},
    {"EmptyKeyIsNoPair", lines({": 1.0", "path: kelpa.zip", "sha512: X"}), Missing{"version"}},
    {"VersionOnlyInARecord", lines({"files:", "  - url: a.zip", "    version: 1.0", "    sha512: X"}),
     Missing{"version"}},
    {"VersionOnly", lines({"version: 1.0"}), Missing{"path"}},
    {"RecordsWithoutZipAndNoPath",
     lines({"version: 1.0", "sha512: X", "files:", "  - url: a.dmg", "  - url: b.ZIP", "  - url: c.zip.sig"}),
     Missing{"path"}},
    {"CarriageReturnsHideTheFilesBlock", lines({"version: 1.0", "files:", "  - url: a.zip", "    sha512: X"}, "\r\n"),
     Missing{"path"}},
    {"VersionAndPath", lines({"version: 1.0", "path: kelpa.zip"}), Missing{"sha512"}},
    {"ChosenRecordWithoutAnyDigest", lines({"version: 1.0", "path: kelpa.zip", "files:", "  - url: a.zip"}),
     Missing{"sha512"}},
};

// Adds no state of its own; it only ties the table to the test below.
class ReleaseInfoParserCases : public ::testing::TestWithParam<Case> {};

TEST_P(ReleaseInfoParserCases, Parses) {
    const Case& c = GetParam();
    const Result<ReleaseInfo> result = ReleaseInfoParser::parse(c.manifest, kBase);
    // Covers both kinds of outcome in one comparison: a release where an error was expected, or
    // the reverse, gives two different texts.
    EXPECT_EQ(describe(result), describe(c.expected));
    // Goes on only when both sides are releases. A mismatch in kind has already been reported by
    // the line above, and an error result has no release to read.
    if (const auto* release = std::get_if<Release>(&c.expected); release && result) {
        // StrictMode takes the expected address as it stands, where the default mode would quietly
        // repair it and could make a wrong expectation pass.
        const ReleaseInfo expected{QString::fromUtf8(release->version),
                                   QUrl(QString::fromUtf8(release->url), QUrl::StrictMode),
                                   QString::fromUtf8(release->sha512), release->size};
        // Compares the QUrl objects themselves. Two addresses can print the same encoded text and
        // still differ inside, which the text comparison would not notice.
        EXPECT_TRUE(*result == expected) << "the download URL differs from its encoded form";
        EXPECT_EQ(result->downloadURL.host(), kBase.host());
    }
}

// Names each test after its row, as in Manifests/ReleaseInfoParserCases.Parses/SizeHex, so that a
// single row can be run with a filter. The default would be a bare index that shifts when rows are
// added.
INSTANTIATE_TEST_SUITE_P(Manifests, ReleaseInfoParserCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// The archive path is appended as a component whether or not the base ends with a slash, and the
// rest of the base URL (scheme, host, port) is kept.
TEST(ReleaseInfoParserTest, AppendsToTheBaseDirectory) {
    struct BaseCase {
        const char* base;
        const char* path;
        const char* expected;
    };
    // A base without a final slash keeps its last segment, and one without any path gets a slash.
    // An encoded base stays encoded once: "a%20b" does not become "a%2520b", while the space in "c
    // d.zip" turns into %20. The path ".." climbs from /download/ to the root, and "/" adds
    // nothing.
    const BaseCase cases[] = {
        {"https://releases.kelpa.test/download/", "kelpa.zip", "https://releases.kelpa.test/download/kelpa.zip"},
        {"https://releases.kelpa.test/download", "kelpa.zip", "https://releases.kelpa.test/download/kelpa.zip"},
        {"https://releases.kelpa.test", "kelpa.zip", "https://releases.kelpa.test/kelpa.zip"},
        {"https://127.0.0.1:8443/a%20b/", "c d.zip", "https://127.0.0.1:8443/a%20b/c%20d.zip"},
        {"https://releases.kelpa.test/download/", "..", "https://releases.kelpa.test/"},
        {"https://releases.kelpa.test/download/", "/", "https://releases.kelpa.test/download/"},
    };
    for (const BaseCase& c : cases) {
        // The path comes last and without a line end, so the value is exactly the text of the
        // case.
        const QString manifest = QStringLiteral("version: 1\nsha512: X\npath: ") + QString::fromUtf8(c.path);
        const auto result = ReleaseInfoParser::parse(manifest, QUrl(QString::fromUtf8(c.base)));
        // Stops at the first base that fails, because the next line reads the release.
        ASSERT_TRUE(result) << c.base << " + " << c.path;
        EXPECT_EQ(result->downloadURL.toString(QUrl::FullyEncoded).toStdString(), c.expected)
            << c.base << " + " << c.path;
    }
}

TEST(ReleaseInfoParserTest, ParseErrorIsRecognisedAmongErrors) {
    // Path and sha512 are both missing; the path is reported because it is looked for first.
    const auto result = ReleaseInfoParser::parse(QStringLiteral("version: 1\n"), kBase);
    ASSERT_FALSE(result);
    const auto* parseError = ReleaseInfoParser::asParseError(result.error());
    // Ends the test before the pointer is used below.
    ASSERT_NE(parseError, nullptr);
    EXPECT_EQ(*parseError, ReleaseInfoParser::ParseError::missingField(QStringLiteral("path")));
    // The domain tells a parse error from others by name, without knowing its type.
    EXPECT_EQ(result.error()->domain(), QStringLiteral("ReleaseInfoParser.ParseError"));
    // The message has to name the missing key, so that a log or dialog shows which one it was.
    EXPECT_TRUE(result.error()->localizedDescription().contains(QStringLiteral("'path'")));

    // An error of another type behind the same pointer type: asParseError has to answer null here,
    // and callers rely on that to tell the two apart.
    const ErrorPtr other = std::make_shared<InstallerError>(InstallerError::serverUnreachable());
    EXPECT_EQ(ReleaseInfoParser::asParseError(other), nullptr);
}

}  // namespace
