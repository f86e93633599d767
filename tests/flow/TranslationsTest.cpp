// The text tables: every key present in both translation sources, every state and error showing the
// text of its key from the real compiled tables, and the key itself when no table is installed.
#include "flow/InstallState.h"
#include "resources/Languages.h"
#include "support/Settings.h"
#include "support/Text.h"
#include "support/Translations.h"

#include "testing/TranslationSource.h"

#include <QMap>
#include <QSet>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kelpa;

namespace {

// The keys are those of the reference language's table; every other table holds exactly the same.
const QList<QString> allKeys = test::readTranslationSource(QString::fromLatin1(referenceLanguage)).keys();

// The parameter is the language name handed to the source reader, so a failure is reported for one
// language at a time.
class TranslationSourceTest : public ::testing::TestWithParam<const char*> {};

TEST_P(TranslationSourceTest, HoldsExactlyTheKeysWithTexts) {
    const QMap<QString, QString> table = test::readTranslationSource(QString::fromLatin1(GetParam()));
    EXPECT_EQ(table.keys(), allKeys);
    EXPECT_GT(allKeys.size(), 50);
    EXPECT_TRUE(allKeys.contains(QStringLiteral("window_title")));
    for (auto it = table.begin(); it != table.end(); ++it)
        EXPECT_FALSE(it.value().trimmed().isEmpty()) << it.key().toStdString();
    EXPECT_EQ(table.value(QStringLiteral("stub_downloading")).count(QLatin1String("%1")), 1);
}

INSTANTIATE_TEST_SUITE_P(Languages, TranslationSourceTest, ::testing::ValuesIn(languages));

// Which table is installed for a test: none, or the one of a language.
struct Table {
    // The null case steers the whole fixture: SetUp installs nothing, and expected() answers with
    // the key.
    const char* language;  // null: no table
};

// Runs every test once per table. SetUp puts the table in place and keeps a copy of its source
// texts, and the tests compare what the program shows with expected(), so no wording is repeated
// in the rows.
class TextTableTest : public ::testing::TestWithParam<Table> {
protected:
    void SetUp() override {
        // Clears first so that the case without a table starts from bare keys, whatever ran before
        // it.
        removeTranslations();
        if (GetParam().language) {
            // A fatal failure here leaves SetUp and makes the framework skip the test body, so no
            // test runs against an absent table and an empty m_table.
            ASSERT_TRUE(installTranslations(QLocale(QString::fromLatin1(GetParam().language))));
            m_table = test::readTranslationSource(QString::fromLatin1(GetParam().language));
        }
    }
    void TearDown() override { removeTranslations(); }

    // What the key must read as: its text in the installed table, or the key itself.
    QString expected(const char* key) const {
        // A key absent from the source gives an empty string here, not the key, so with a table
        // installed a missing entry doesn't pass as an untranslated one.
        return GetParam().language ? m_table.value(QString::fromLatin1(key)) : QString::fromLatin1(key);
    }

private:
    QMap<QString, QString> m_table;
};

TEST_P(TextTableTest, EveryKeyReadsAsItsText) {
    for (const QString& name : allKeys) {
        const QByteArray key = name.toLatin1();
        EXPECT_EQ(localized(key.constData()), expected(key.constData())) << name.toStdString();
        if (GetParam().language) {
            EXPECT_NE(localized(key.constData()), name) << name.toStdString();
        }
    }
}

TEST_P(TextTableTest, StatusTextOfEveryState) {
    // Resuming appears below with and without this progress, and both must read the same.
    const DownloadProgress someProgress{1, 2, 0, {}};
    // The downloading state is left out because its text takes a version and has a test of its
    // own. Failure has one row here; the other errors are covered by the error test.
    const std::vector<std::pair<InstallState, const char*>> rows = {
        {InstallState::idle(), "stub_splash_title"},
        {InstallState::initializing(), "stub_splash_title"},
        {InstallState::checkingSystem(), "stub_splash_title"},
        {InstallState::checkingNetwork(), "stub_splash_title"},
        {InstallState::checkingDisk(), "stub_splash_title"},
        {InstallState::checkingExistingInstall(), "stub_splash_title"},
        {InstallState::fetchingRelease(), "stub_splash_title"},
        {InstallState::resuming(std::nullopt), "stub_resuming"},
        {InstallState::resuming(someProgress), "stub_resuming"},
        {InstallState::waitingForNetwork(someProgress), "stub_waiting_network"},
        {InstallState::verifying(), "stub_verifying"},
        {InstallState::installing(), "stub_installing"},
        {InstallState::completed(), "stub_completed"},
        {InstallState::failed(InstallerError::noNetwork()), "stub_no_network"},
    };
    for (const auto& [state, key] : rows) EXPECT_EQ(state.statusText(), expected(key)) << key;
}

TEST_P(TextTableTest, DownloadingFillsTheVersionIntoItsFormat) {
    const QString text = InstallState::downloading({1, 2, 0, {}}, QStringLiteral("2.3.0")).statusText();
    // Without a table the key has no marker to fill, so the version doesn't appear and the bare
    // key is expected. With the English table the result is "Downloading kelpa 2.3.0…".
    if (GetParam().language) {
        EXPECT_EQ(text, expected("stub_downloading").arg(QStringLiteral("2.3.0")));
        EXPECT_TRUE(text.contains(QLatin1String("2.3.0")));
        EXPECT_FALSE(text.contains(QLatin1String("%1")));
    } else {
        EXPECT_EQ(text, QStringLiteral("stub_downloading"));
    }
}

TEST_P(TextTableTest, MessageAndTitleOfEveryError) {
    struct Row {
        InstallerError error;
        const char* message;  // null: the underlying error's description
        const char* title;
    };
    // Two rows wrap this same error. The failed download shows its description, while the failed
    // copy shows a fixed text and hides it.
    const ErrorPtr underlying = urlError(UrlErrorCode::timedOut);
    const std::vector<Row> rows = {
        {InstallerError::noNetwork(), "stub_no_network", "stub_error_network_title"},
        {InstallerError::networkTimeout(), "stub_no_network", "stub_error_network_title"},
        {InstallerError::serverUnreachable(), "stub_server_error", "stub_error_server_title"},
        {InstallerError::insufficientDiskSpace(7), "stub_disk_space", "stub_error_disk_title"},
        {InstallerError::downloadFailed(underlying), nullptr, "stub_error_download_title"},
        {InstallerError::checksumMismatch(), "stub_verify_failed", "stub_error_verify_title"},
        {InstallerError::extractionFailed(), "stub_verify_failed", "stub_error_extract_title"},
        {InstallerError::permissionDenied(), "stub_permission_mac", "stub_error_install_title"},
        {InstallerError::copyToApplicationsFailed(underlying), "stub_permission_mac", "stub_error_install_title"},
        {InstallerError::alreadyInstalled(), "stub_already_installed", "stub_error_installed_title"},
        {InstallerError::unsupportedMacOSVersion(), "stub_unsupported_os", "stub_error_system_title"},
        {InstallerError::unsupportedChip(), "stub_unsupported_chip", "stub_error_system_title"},
    };
    for (const Row& row : rows) {
        // The description is read while the table under test is installed, so it is in the same
        // language as the message it is compared with.
        const QString message = row.message ? expected(row.message) : underlying->localizedDescription();
        EXPECT_EQ(row.error.message(), message) << row.title;
        EXPECT_EQ(row.error.title(), expected(row.title)) << row.title;
        // A failed state must pass the error's message through unchanged; the title is not part of
        // the status text.
        EXPECT_EQ(InstallState::failed(row.error).statusText(), message) << row.title;
    }
}

// The disk alert names the amount the check needs in the units a file manager shows (decimal
// megabytes, rounded up), not the binary amount the setting is written in.
// The tables of the languages, without the case of no table.
class LanguageTableTest : public TextTableTest {};

TEST_P(LanguageTableTest, DiskTextNamesTheCheckedAmountInDecimalMegabytes) {
    // Adding 999,999 before the integer division rounds up. For 500 binary megabytes, 524,288,000
    // bytes, the sum is 525,287,999 and the result 525, where plain division would give 524.
    const qint64 megabytes = (settings::requiredDiskSpaceBytes + 999'999) / 1'000'000;
    EXPECT_EQ(megabytes, 525);
    // Zero is the free space reported with the error; the text must still name the required
    // amount.
    const QString text = InstallerError::insufficientDiskSpace(0).message();
    // The number and its unit stay on one line.
    EXPECT_TRUE(text.contains(QString::number(megabytes) + QChar(0x00A0) + QStringLiteral("MB"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("500"))) << text.toStdString();
}

// A missing applications folder is named, and the text does not send the user to their permissions.
TEST_P(LanguageTableTest, MissingApplicationsFolderTextNamesTheFolder) {
    const InstallerError error = InstallerError::applicationsFolderMissing(QStringLiteral("/Volumes/Apps"));
    EXPECT_TRUE(error.message().contains(QStringLiteral("/Volumes/Apps"))) << error.message().toStdString();
    EXPECT_NE(error.message(), localized("stub_permission_mac"));
    EXPECT_FALSE(error.message().contains(QStringLiteral("permission"))) << error.message().toStdString();
    EXPECT_EQ(error.title(), localized("stub_error_install_title"));
    EXPECT_EQ(error, InstallerError::applicationsFolderMissing(QStringLiteral("/Volumes/Apps")));
    EXPECT_FALSE(error == InstallerError::applicationsFolderMissing(QStringLiteral("/Applications")));
}

// The failure at start and the wait during a download have a text each: at start nothing is under
// way, so it says to open the installer again; the wait says that the download goes on by itself.
TEST_P(LanguageTableTest, NetworkTextsFitTheFailureAndTheWait) {
    const bool english = QLatin1String(GetParam().language) == QLatin1String("en");
    const QString atStart = localized("stub_no_network");
    const QString wait = localized("stub_network_wait");
    const QString again = english ? QStringLiteral("open the installer again") : QString::fromUtf8("再打开安装程序");
    const QString continues = english ? QStringLiteral("continues by itself") : QString::fromUtf8("自动继续");
    EXPECT_TRUE(atStart.contains(again)) << atStart.toStdString();
    EXPECT_FALSE(atStart.contains(continues)) << atStart.toStdString();
    EXPECT_TRUE(wait.contains(continues)) << wait.toStdString();
}

// No table, then each language's.
std::vector<Table> tables(bool withNone) {
    std::vector<Table> all;
    if (withNone) all.push_back(Table{nullptr});
    for (const char* language : languages) all.push_back(Table{language});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Tables, TextTableTest, ::testing::ValuesIn(tables(true)),
                         [](const auto& row) { return std::string(row.param.language ? row.param.language : "none"); });

INSTANTIATE_TEST_SUITE_P(Languages, LanguageTableTest, ::testing::ValuesIn(tables(false)),
                         [](const auto& row) { return std::string(row.param.language); });

class TranslationsTest : public ::testing::Test {
protected:
    // Lookups take just a key and read whichever table is installed, so one left behind would
    // change the texts in later tests.
    void TearDown() override { removeTranslations(); }
};

// Literal wording checks the tables independently of the source reader used above. The second
// install also shows a direct switch from Chinese to English without a removal between.
TEST_F(TranslationsTest, SamplesOfTheRealTables) {
    ASSERT_TRUE(installTranslations(QLocale(QLocale::Chinese, QLocale::China)));
    EXPECT_EQ(InstallState::downloading({}, QStringLiteral("2.3.0")).statusText(),
              QString::fromUtf8("正在下载 kelpa 2.3.0…"));
    EXPECT_EQ(InstallState::resuming(std::nullopt).statusText(), QString::fromUtf8("正在继续下载…"));
    ASSERT_TRUE(installTranslations(QLocale(QLocale::English, QLocale::UnitedStates)));
    EXPECT_EQ(InstallState::downloading({}, QStringLiteral("2.3.0")).statusText(),
              QStringLiteral("Downloading kelpa 2.3.0…"));
}

TEST_F(TranslationsTest, LanguageWithoutATableGetsEnglish) {
    // Installing must report success even though the table it falls back to is not French.
    ASSERT_TRUE(installTranslations(QLocale(QLocale::French, QLocale::France)));
    EXPECT_EQ(localized("stub_btn_cancel"), QStringLiteral("Cancel"));
}

TEST_F(TranslationsTest, RemovingTheTableBringsBackTheKeys) {
    ASSERT_TRUE(installTranslations(QLocale(QLocale::Chinese, QLocale::China)));
    ASSERT_TRUE(installTranslations(QLocale(QLocale::English)));  // replaces, does not stack
    // One removal has to be enough after two installs. If the tables stacked, the Chinese one
    // would surface again and the text would be "正在继续下载…" instead of the key.
    removeTranslations();
    EXPECT_EQ(InstallState::resuming(std::nullopt).statusText(), QStringLiteral("stub_resuming"));
}

}  // namespace
