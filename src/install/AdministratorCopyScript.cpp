#include "install/AdministratorCopyScript.h"

namespace kelpa {

QString singleQuotedShellWord(const QString& text) {
    QString word = text;
    word.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + word + QLatin1Char('\'');
}

QString scriptStringEscaped(const QString& text) {
    QString escaped = text;
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escaped.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return escaped;
}

QString administratorCopyScript(const QString& sourceBundlePath, const QString& applicationsDirectory) {
    // The shell words first: the quote's backslash in '\'' must itself be escaped for the script
    // string, or the script runner reads it as an escape of its own and the shell never sees it.
    const QString command = QStringLiteral("cp -R ") + singleQuotedShellWord(sourceBundlePath) + QLatin1Char(' ') +
                            singleQuotedShellWord(applicationsDirectory + QLatin1Char('/'));
    return QStringLiteral("do shell script \"") + scriptStringEscaped(command) +
           QStringLiteral("\" with administrator privileges");
}

}  // namespace kelpa
