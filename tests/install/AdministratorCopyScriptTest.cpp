// The elevated replacement's command, and its macOS script text: escaped in the order that keeps
// each path one shell word, checked by undoing the script-string escaping and running the command
// with sh.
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
        administratorScript({QStringLiteral("/bin/cp"), QStringLiteral("-R"),
                             QStringLiteral("/tmp/kelpa-extract-1/kelpa.app"), QStringLiteral("/Applications/")}),
        QStringLiteral("do shell script \"'/bin/cp' '-R' '/tmp/kelpa-extract-1/kelpa.app' '/Applications/'\" with "
                       "administrator privileges"));
}

TEST(AdministratorCopyScript, ASingleQuoteBecomesTheQuotedQuoteInTheShellCommand) {
    const QString script = administratorScript({QStringLiteral("cp"), QStringLiteral("/tmp/it's.app")});
    EXPECT_EQ(shellCommandOf(script), QStringLiteral("'cp' '/tmp/it'\\''s.app'"));
    // In the script text itself the quote's backslash is escaped as well.
    EXPECT_TRUE(script.contains(QStringLiteral("'/tmp/it'\\\\''s.app'")));
}

TEST(AdministratorCopyScript, TheFirstOrderBreaksTheScriptStringOnASingleQuote) {
    EXPECT_EQ(shellCommandOf(scriptInTheFirstOrder(QStringLiteral("/tmp/plain/kelpa.app"))),
              QStringLiteral("cp -R '/tmp/plain/kelpa.app' '/Applications/'"));
    EXPECT_EQ(shellCommandOf(scriptInTheFirstOrder(QStringLiteral("/tmp/it's.app"))), std::nullopt);
}

class ScriptOnHostileNames : public ::testing::TestWithParam<QString> {};

void writeFile(const QString& path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
}

// The replacement command, as the macOS script runner would hand it to the shell, over an old bundle
// with a file the new one lacks: the applications folder then holds exactly the new bundle.
TEST_P(ScriptOnHostileNames, ReplacesTheBundleWithExactlyThatOneWithSh) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString folder = root.path() + QStringLiteral("/") + GetParam();
    const QString source = folder + QStringLiteral("/") + GetParam() + QStringLiteral(".app");
    const QString applications = root.path() + QStringLiteral("/Apps ") + GetParam();
    const QString installed = applications + QStringLiteral("/kelpa.app");
    ASSERT_TRUE(QDir().mkpath(source + QStringLiteral("/Contents")));
    ASSERT_TRUE(QDir().mkpath(installed + QStringLiteral("/Contents")));
    writeFile(source + QStringLiteral("/Contents/marker"));
    writeFile(installed + QStringLiteral("/Contents/old-only"));

    const QStringList words =
        elevatedReplacementCommand({source, applications, QStringLiteral(".kelpa-staging-") + GetParam(),
                                    QStringLiteral(".kelpa-previous-") + GetParam(), QStringLiteral("kelpa.app")});
    ASSERT_EQ(words.mid(0, 2), (QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c")}));
    EXPECT_FALSE(words[2].contains(GetParam())) << "the script text is fixed";
    const auto command = shellCommandOf(administratorScript(words));
    ASSERT_TRUE(command.has_value());
    QProcess sh;
    sh.setWorkingDirectory(root.path());
    sh.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), *command});
    ASSERT_TRUE(sh.waitForFinished(30000));
    EXPECT_EQ(sh.exitCode(), 0) << sh.readAllStandardError().toStdString();

    EXPECT_TRUE(QFile::exists(installed + QStringLiteral("/Contents/marker")));
    EXPECT_FALSE(QFile::exists(installed + QStringLiteral("/Contents/old-only")));
    EXPECT_EQ(QDir(applications).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("kelpa.app")});
    EXPECT_TRUE(QFile::exists(source + QStringLiteral("/Contents/marker"))) << "the source stays";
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
