#include "install/AdministratorCopyScript.h"

namespace kelpa {
namespace {

// Runs as root. $1 source bundle, $2 applications folder, $3 fresh name, $4 aside name, $5 bundle
// name. The copy is made inside the fresh folder, reached through the working folder: the name may
// be another's folder by the time it is used, the working folder stays the one made here (a folder
// of root's, mode 0700, cannot be moved to another folder by anyone else). A rename is never taken
// for granted: each is checked, and the old bundle goes back when the new one cannot take its place.
constexpr auto replacementScript = R"(umask 022
src=$1 apps=$2 fresh=$3 aside=$2/$4 bundle=$2/$5
cd -P -- "$apps" && mkdir -m 700 -- "$fresh" && cd -P -- "$fresh" || exit 1
[ -O . ] || exit 1
fail() { rm -rf -- new; cd .. && rmdir -- "$fresh"; exit 1; }
cp -R -- "$src" new || fail
if [ -e "$bundle" ] || [ -L "$bundle" ]; then
  mv -T -- "$bundle" "$aside" || fail
  if ! mv -T -- new "$bundle"; then mv -T -- "$aside" "$bundle"; fail; fi
  rm -rf -- "$aside"
else
  mv -T -- new "$bundle" || fail
fi
cd .. && rmdir -- "$fresh"
exit 0
)";

}  // namespace

QStringList elevatedReplacementCommand(const ElevatedReplacement& r) {
    return {QStringLiteral("/bin/sh"),
            QStringLiteral("-c"),
            QLatin1String(replacementScript),
            QStringLiteral("kelpa-replace"),
            r.sourceBundle,
            r.applicationsDirectory,
            r.freshName,
            r.asideName,
            r.bundleName};
}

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

QString administratorScript(const QStringList& command) {
    // The shell words first: the quote's backslash in '\'' must itself be escaped for the script
    // string, or the script runner reads it as an escape of its own and the shell never sees it.
    QStringList words;
    for (const QString& word : command) words.append(singleQuotedShellWord(word));
    return QStringLiteral("do shell script \"") + scriptStringEscaped(words.join(QLatin1Char(' '))) +
           QStringLiteral("\" with administrator privileges");
}

}  // namespace kelpa
