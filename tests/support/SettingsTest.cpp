/*
 * Pins the values that the settings functions and constants hand out: two endpoint URLs, the disk
 * and window sizes, the applications folder and the form of the signing key. The URL checks are
 * written once and run for each UrlCase row, so another endpoint needs only another row.
 */
#include "support/Settings.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace kelpa;

namespace {

struct UrlCase {
    const char* name;
    // Held as a function, not a URL, so the test can call it twice and compare the addresses of
    // the results.
    const QUrl& (*url)();
    const char* path;
};

class SettingsUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(SettingsUrlTest, IsHttpsWithTheFixedPathAndNothingElse) {
    const QUrl& url = GetParam().url();
    EXPECT_TRUE(url.isValid());
    EXPECT_EQ(url.scheme(), QStringLiteral("https"));
    EXPECT_FALSE(url.host().isEmpty());
    EXPECT_EQ(url.path(), QString::fromLatin1(GetParam().path));
    EXPECT_FALSE(url.hasQuery());
    EXPECT_FALSE(url.hasFragment());
    EXPECT_TRUE(url.userInfo().isEmpty());
    // QUrl answers -1 when no port is written, so even an explicit :443 would fail here.
    EXPECT_EQ(url.port(), -1);
    EXPECT_EQ(&GetParam().url(), &url);  // made once
}

// The row's name ends the test's name, as in /ReleaseManifest, so it must be unique and hold no
// spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, SettingsUrlTest,
    ::testing::Values(UrlCase{"ReleaseManifest", &settings::releaseManifestURL, "/download/latest-mac.yml"},
                      UrlCase{"AnalyticsCollection", &settings::analyticsCollectionURL, "/v1/installer/collect"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SettingsTest, FixedNumbers) {
    EXPECT_EQ(settings::requiredDiskSpaceBytes, 500LL * 1024 * 1024);
    EXPECT_EQ(settings::requiredDiskSpaceBytes, 524288000);
    EXPECT_DOUBLE_EQ(settings::windowContentWidth, 540);
    EXPECT_DOUBLE_EQ(settings::windowContentHeight, 90);
}

TEST(SettingsTest, ApplicationsDirectoryIsAnAbsoluteLocalFolder) {
    const QUrl& url = settings::applicationsDirectoryURL();
    EXPECT_TRUE(url.isLocalFile());
    EXPECT_TRUE(url.toLocalFile().startsWith(QLatin1Char('/')));
}

// The key is a secret: only whether it has the right form is reported, never the key itself.
TEST(SettingsTest, SigningKeyIsThirtyTwoLowerCaseHexCharacters) {
    static const QRegularExpression form(QStringLiteral("^[0-9a-f]{32}$"));
    const bool wellFormed = form.match(settings::analyticsSigningKey()).hasMatch();
    EXPECT_TRUE(wellFormed) << "the analytics signing key does not have the form of 32 lower-case hex digits";
}

}  // namespace
