#pragma once

#include <QString>

namespace kelpa {

// The script that the macOS system's script runner executes to copy the bundle with administrator
// rights: do shell script "cp -R '<bundle>' '<applications>/'" with administrator privileges.
// Each path is made one single-quoted shell word first and the whole command is then escaped for the
// double-quoted script string, so the script runner hands the shell exactly the quoted words.
QString administratorCopyScript(const QString& sourceBundlePath, const QString& applicationsDirectory);

// A text as one single-quoted shell word: each single quote becomes '\'' (close, escaped quote, open).
QString singleQuotedShellWord(const QString& text);
// A text escaped for a double-quoted script string: \ becomes \\ and " becomes \".
QString scriptStringEscaped(const QString& text);

}  // namespace kelpa
