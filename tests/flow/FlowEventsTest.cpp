/*
 * Checks how the installer's event parameters are derived: sizes as text, durations as whole
 * seconds, errors as a type, code and message, and the keys each action carries. Two tables of
 * cases feed the parameterized tests for sizes and errors. The locale test changes state shared by
 * the whole process, so it restores that state before its final assertions.
 */
#include "flow/FlowEvents.h"

#include "support/Text.h"

#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <string>

using namespace kelpa;
using namespace kelpa::flowevents;

namespace {

// One size and its expected text. An absent size is a case of its own and must read "0.0", just
// like zero bytes.
struct SizeCase {
    std::optional<qint64> bytes;
    const char* text;
};

class FileSizeTest : public ::testing::TestWithParam<SizeCase> {};

// Runs conversion and formatting together, so a row fails if either the division or the rounding
// changes.
TEST_P(FileSizeTest, FormatsMebibytesWithOneDecimal) {
    EXPECT_EQ(formatMiB(fileSizeMiB(GetParam().bytes)), QString::fromLatin1(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileSizeTest,
                         ::testing::Values(SizeCase{std::nullopt, "0.0"}, SizeCase{0, "0.0"},
                                           SizeCase{104857600, "100.0"}, SizeCase{1572864, "1.5"},
                                           SizeCase{52428, "0.0"},              // 0.04999 MiB
                                           SizeCase{1101004, "1.0"},            // 1.04999 MiB rounds down
                                           SizeCase{1101005, "1.1"},            // 1.05000...1 MiB rounds up
                                           SizeCase{10737418240, "10240.0"}));  // no grouping

// Qt applications adopt the user's locale for the C library too, where "%.1f" would print a comma.
TEST(FlowEventsTest, SizeUsesAPointWhateverTheLocale) {
    // A German locale compiled for this test, so it does not depend on what the machine has installed.
    QTemporaryDir locales;
    ASSERT_TRUE(locales.isValid());
    QProcess localedef;
    localedef.start(QStringLiteral("localedef"),
                    {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"), QStringLiteral("UTF-8"),
                     locales.filePath(QStringLiteral("de_DE.UTF-8"))});
    // A tool that is absent, fails or takes over a minute skips the test. This comes before any
    // shared state is touched, so there is nothing to restore.
    if (!localedef.waitForFinished(60000) || localedef.exitCode() != 0)
        GTEST_SKIP() << "localedef could not compile de_DE.UTF-8";
    // A null result means the variable was unset, which differs from set but empty; the restore
    // below relies on that.
    const QByteArray previousPath = qgetenv("LOCPATH");
    // glibc looks for compiled locales in this folder, so it must be set before the setlocale()
    // call that loads de_DE.
    qputenv("LOCPATH", locales.path().toLocal8Bit());
    // With a null locale this only asks for the current name. The name is copied because a later
    // setlocale() call may overwrite the returned buffer.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    // The outcome is kept rather than asserted here: a failed ASSERT returns at once and would
    // leave the environment changed for later tests.
    const bool german = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    const QLocale previousDefault;
    // The C library and Qt keep separate locales, so both are switched; formatting through either
    // one could otherwise bring in a comma.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));

    char printed[16];
    std::snprintf(printed, sizeof printed, "%.1f", 1.5);
    const QString withPoint = formatMiB(1.5);
    const QString large = formatMiB(12345.25);

    // All values under test are already captured, so the shared state can go back before anything
    // can end the test early.
    QLocale::setDefault(previousDefault);
    std::setlocale(LC_NUMERIC, previous.c_str());
    if (previousPath.isNull())
        qunsetenv("LOCPATH");
    else
        qputenv("LOCPATH", previousPath);
    ASSERT_TRUE(german);
    EXPECT_STREQ(printed, "1,5");  // the locale really was in force
    EXPECT_EQ(withPoint, QStringLiteral("1.5"));
    EXPECT_EQ(large, QStringLiteral("12345.2"));  // as "%.1f": an exact tie goes to even, no grouping
}

// Input is in milliseconds. Rounding to nearest would turn 59900 into 60 and 999 into 1, so these
// values tell truncation from rounding.
TEST(FlowEventsTest, DurationsDropTheFraction) {
    EXPECT_EQ(wholeSeconds(59900), 59);
    EXPECT_EQ(wholeSeconds(999), 0);
    EXPECT_EQ(wholeSeconds(60000), 60);
}

// One error with the fields expected from it. The name becomes the test's suffix, so it must be
// unique and hold only characters GoogleTest accepts in test names.
struct FailureCase {
    std::string name;
    InstallerError error;
    const char* type;
    qint64 code;
    QString message;
};

class FailureFieldsTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureFieldsTest, DerivesTypeCodeAndMessage) {
    const FailureFields fields = failureFields(GetParam().error);
    EXPECT_EQ(fields.type, QString::fromLatin1(GetParam().type));
    EXPECT_EQ(fields.code, GetParam().code);
    EXPECT_EQ(fields.message, GetParam().message);
}

// Causes wrapped by the rows below. Expected messages are read from the same objects, so the table
// does not depend on their wording.
const ErrorPtr offline = urlError(UrlErrorCode::notConnectedToInternet);
const ErrorPtr refused = posixError(EACCES, QStringLiteral("cp"));
const ErrorPtr cancelled = urlError(UrlErrorCode::cancelled);

// Errors without a cause expect code -1, while a wrapped cause supplies its own code and message:
// offline gives -1009. Nested download failures are unwrapped to the innermost cause, so cancelled
// gives -999. The type still follows the outer error: serverUnreachable inside downloadFailed is
// "unknown", not "server". A copy refused with EACCES counts as "permission".
INSTANTIATE_TEST_SUITE_P(
    Errors, FailureFieldsTest,
    ::testing::Values(
        FailureCase{"NoNetwork", InstallerError::noNetwork(), "network", -1, localized("stub_no_network")},
        FailureCase{"NetworkTimeout", InstallerError::networkTimeout(), "network", -1, localized("stub_no_network")},
        FailureCase{"ServerUnreachable", InstallerError::serverUnreachable(), "server", -1,
                    localized("stub_server_error")},
        FailureCase{"DiskSpace", InstallerError::insufficientDiskSpace(5), "disk", -1, localized("stub_disk_space")},
        FailureCase{"DownloadFailedTransport", InstallerError::downloadFailed(offline), "unknown", -1009,
                    offline->localizedDescription()},
        FailureCase{"DownloadFailedFileSystem", InstallerError::downloadFailed(posixError(ENOSPC)), "unknown", ENOSPC,
                    posixError(ENOSPC)->localizedDescription()},
        FailureCase{"DownloadFailedWrappingDownloadFailed",
                    InstallerError::downloadFailed(InstallerError::downloadFailed(cancelled).toError()), "unknown",
                    -999, cancelled->localizedDescription()},
        FailureCase{"DownloadFailedWrappingAnOwnDecision",
                    InstallerError::downloadFailed(InstallerError::serverUnreachable().toError()), "unknown", -1,
                    localized("stub_server_error")},
        FailureCase{"ChecksumMismatch", InstallerError::checksumMismatch(), "checksum", -1,
                    localized("stub_verify_failed")},
        FailureCase{"ExtractionFailed", InstallerError::extractionFailed(), "corrupted", -1,
                    localized("stub_verify_failed")},
        FailureCase{"PermissionDenied", InstallerError::permissionDenied(), "permission", -1,
                    localized("stub_permission_mac")},
        FailureCase{"CopyRefused", InstallerError::copyToApplicationsFailed(refused), "permission", EACCES,
                    refused->localizedDescription()},
        FailureCase{"AlreadyInstalled", InstallerError::alreadyInstalled(), "unknown", -1,
                    localized("stub_already_installed")},
        FailureCase{"ApplicationsFolderMissing", InstallerError::applicationsFolderMissing(QStringLiteral("/Apps")),
                    "unknown", -1, localizedFormat("stub_applications_folder_missing", QStringLiteral("/Apps"))},
        FailureCase{"UnsupportedSystem", InstallerError::unsupportedMacOSVersion(), "unsupported_os", -1,
                    localized("stub_unsupported_os")},
        FailureCase{"UnsupportedChip", InstallerError::unsupportedChip(), "unsupported_chip", -1,
                    localized("stub_unsupported_chip")}),
    [](const auto& row) { return row.param.name; });

// Flattens parameters to strings such as "action:text", keeping their order. The label comes from
// the variant's index, where 0 is the QString alternative, so reordering the variant's types would
// swap the labels.
std::vector<std::string> keys(const EventParams& params) {
    std::vector<std::string> list;
    for (const auto& [key, value] : params) list.push_back(key.toStdString() + (value.index() ? ":int" : ":text"));
    return list;
}

TEST(FlowEventsTest, EachActionHasItsKeysInOrderWithTheirTypes) {
    const QString c = QStringLiteral("direct");
    using V = std::vector<std::string>;
    // Whole lists are compared, so a key that is added, dropped, renamed or moved fails, as does a
    // changed type. File sizes are expected as text but durations and error codes as integers.
    EXPECT_EQ(keys(installerLaunched(c)), (V{"action:text", "campaign_id:text"}));
    EXPECT_EQ(keys(downloadStarted(c, QStringLiteral("1.0"), 1.5)),
              (V{"action:text", "campaign_id:text", "kelpa_version:text", "file_size_mb:text"}));
    EXPECT_EQ(keys(downloadCompleted(c, 3, 1.5)),
              (V{"action:text", "campaign_id:text", "download_duration_sec:int", "file_size_mb:text"}));
    EXPECT_EQ(keys(downloadResumed(c)), (V{"action:text", "campaign_id:text"}));
    EXPECT_EQ(keys(installCompleted(c, 4)), (V{"action:text", "campaign_id:text", "total_duration_sec:int"}));
    EXPECT_EQ(keys(failure(QString::fromLatin1(action::installFailed), c, InstallerError::extractionFailed())),
              (V{"action:text", "campaign_id:text", "error_type:text", "error_code:int", "error_message:text"}));
    // The lists above cover keys and types only; this checks an actual value, relying on the
    // action being the first parameter.
    EXPECT_EQ(std::get<QString>(downloadResumed(c).front().second), QStringLiteral("download_resumed"));
}

}  // namespace
