// The macOS script text of the elevated copy: escaped in the order that keeps each path one shell
// word, checked by undoing the script-string escaping and running the command with sh.
#include "InstallFixture.h"

#include "install/AdministratorCopyScript.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <optional>

namespace kelpa::test {
namespace {

const QString prefix = QStringLiteral("do shell script \"");
const QString suffix = QStringLiteral("\" with administrator privileges");

// The shell command the script runner hands to the shell: the script string with its two escapes
// (backslash backslash, backslash quote) undone. Any other backslash sequence is not a valid escape of the script
// string: none.
std::optional<QString> shellCommandOf(const QString& script) {
    if (!script.startsWith(prefix) || !script.endsWith(suffix)) return std::nullopt;
    const QString body = script.mid(prefix.size(), script.size() - prefix.size() - suffix.size());
    QString command;
    for (qsizetype i = 0; i < body.size(); ++i) {
        if (body[i] == QLatin1Char('"')) return std::nullopt;  // would end the string early
        if (body[i] != QLatin1Char('\\')) {
            command += body[i];
            continue;
        }
        if (++i == body.size()) return std::nullopt;
        if (body[i] != QLatin1Char('\\') && body[i] != QLatin1Char('"')) return std::nullopt;
        command += body[i];
    }
    return command;
}

// The order of three replacements the script text was first described with: script escapes first,
// then the shell quote, whose backslash is then left unescaped inside the script string.
QString scriptInTheFirstOrder(QString source) {
    source.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    source.replace(QLatin1Char('"'), QLatin1String("\\\""));
    source.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return prefix + QStringLiteral("cp -R '") + source + QStringLiteral("' '/Applications/'") + suffix;
}

TEST(AdministratorCopyScript, APlainPathStandsUnchanged) {
    EXPECT_EQ(
        administratorCopyScript(QStringLiteral("/tmp/kelpa-extract-1/kelpa.app"), QStringLiteral("/Applications")),
        QStringLiteral(
            "do shell script \"cp -R '/tmp/kelpa-extract-1/kelpa.app' '/Applications/'\" with administrator privileges"));
}

TEST(AdministratorCopyScript, ASingleQuoteBecomesTheQuotedQuoteInTheShellCommand) {
    const QString script = administratorCopyScript(QStringLiteral("/tmp/it's.app"), QStringLiteral("/Applications"));
    EXPECT_EQ(shellCommandOf(script), QStringLiteral("cp -R '/tmp/it'\\''s.app' '/Applications/'"));
    // In the script text itself the quote's backslash is escaped as well.
    EXPECT_TRUE(script.contains(QStringLiteral("'/tmp/it'\\\\''s.app'")));
}

TEST(AdministratorCopyScript, TheFirstOrderBreaksTheScriptStringOnASingleQuote) {
    EXPECT_EQ(shellCommandOf(scriptInTheFirstOrder(QStringLiteral("/tmp/plain/kelpa.app"))),
              QStringLiteral("cp -R '/tmp/plain/kelpa.app' '/Applications/'"));
    EXPECT_EQ(shellCommandOf(scriptInTheFirstOrder(QStringLiteral("/tmp/it's.app"))), std::nullopt);
}

class ScriptOnHostileNames : public ::testing::TestWithParam<QString> {};

TEST_P(ScriptOnHostileNames, CopiesExactlyThatBundleWithSh) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString folder = root.path() + QStringLiteral("/") + GetParam();
    const QString source = folder + QStringLiteral("/") + GetParam() + QStringLiteral(".app");
    const QString applications = root.path() + QStringLiteral("/Apps ") + GetParam();
    ASSERT_TRUE(QDir().mkpath(source + QStringLiteral("/Contents")));
    ASSERT_TRUE(QDir().mkpath(applications));
    QFile marker(source + QStringLiteral("/Contents/marker"));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();

    const auto command = shellCommandOf(administratorCopyScript(source, applications));
    ASSERT_TRUE(command.has_value());
    QProcess sh;
    sh.setWorkingDirectory(root.path());
    sh.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), *command});
    ASSERT_TRUE(sh.waitForFinished(30000));
    EXPECT_EQ(sh.exitCode(), 0) << sh.readAllStandardError().toStdString();

    EXPECT_TRUE(
        QFile::exists(applications + QStringLiteral("/") + GetParam() + QStringLiteral(".app/Contents/marker")));
    EXPECT_EQ(QDir(applications).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 1);
    EXPECT_FALSE(QFile::exists(root.path() + QStringLiteral("/PWNED")));
}

INSTANTIATE_TEST_SUITE_P(Names, ScriptOnHostileNames,
                         ::testing::Values(QStringLiteral("with spaces"), QStringLiteral("single ' quote"),
                                           QStringLiteral("double \" quote"), QStringLiteral("back\\slash \\\" \\'"),
                                           QStringLiteral("$(touch PWNED) `touch PWNED` ;touch PWNED"),
                                           QStringLiteral("new\nline"), QStringLiteral("-rf --leading-dash"),
                                           QStringLiteral("'';\"\"\\\\'\\")));

}  // namespace
}  // namespace kelpa::test
