// The amounts and times the status line reads, as a person reads them.
#include "app/StatusLine.h"
#include "support/Translations.h"

#include <gtest/gtest.h>

namespace kelpa {
namespace {

// Units are decimal: 849'600 / 1000 = 849.6, which reads 850 KB. Kilobytes have no decimals,
// megabytes one and gigabytes two; a negative amount reads as zero.
TEST(StatusLineTest, AmountsInKilobytesMegabytesAndGigabytes) {
    EXPECT_EQ(byteAmountText(0), QStringLiteral("0 KB"));
    EXPECT_EQ(byteAmountText(849'600), QStringLiteral("850 KB"));
    EXPECT_EQ(byteAmountText(7'140'000), QStringLiteral("7.1 MB"));
    EXPECT_EQ(byteAmountText(20'000'000), QStringLiteral("20.0 MB"));
    EXPECT_EQ(byteAmountText(1'250'000'000), QStringLiteral("1.25 GB"));
    EXPECT_EQ(byteAmountText(-5), QStringLiteral("0 KB"));
}

TEST(StatusLineTest, TimeLeftInSecondsMinutesAndHours) {
    installTranslations(QLocale(QLocale::English));
    const std::pair<double, const char*> cases[] = {
        {0, "a few seconds left"},       {4.9, "a few seconds left"},     {5, "about 5 seconds left"},
        {12.1, "about 13 seconds left"}, {59.5, "about 60 seconds left"}, {60, "about 1 minute left"},
        {89, "about 1 minute left"},     {90, "about 2 minutes left"},    {3600, "about 60 minutes left"},
        {5399, "about 90 minutes left"}, {5400, "about 2 hours left"},    {36000, "about 10 hours left"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(timeLeftText(seconds), QString::fromUtf8(text)) << seconds;
    removeTranslations();
}

}  // namespace
}  // namespace kelpa
