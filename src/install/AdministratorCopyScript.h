#pragma once

#include <QString>
#include <QStringList>

namespace kelpa {

// The names the elevated replacement works with, all directly inside the applications folder.
struct ElevatedReplacement {
    QString sourceBundle;           // the checked bundle, in a folder no other user can change
    QString applicationsDirectory;  // where the installation is
    QString freshName;              // a new name for the folder the copy is made in
    QString asideName;              // a new name the old bundle is set aside under while it is replaced
    QString bundleName;             // the installation's name ("kelpa.app")
};

// The argument vector that replaces the installation with administrator rights: a fixed shell
// script, to which the paths are only ever arguments, never text of the script. It copies the bundle
// into a new private folder under the fresh name, which it then works in by its working folder, so
// another user who renames that folder cannot put anything of theirs in its place; puts the copy in
// place of the old bundle, which is set aside first and put back when the copy cannot take its
// place; and removes the old bundle. Any failure removes the copy and leaves the old installation
// where it was. Files only the old bundle had are gone with it. The script's umask keeps the modes
// the source has (the group and others have no write bits there).
QStringList elevatedReplacementCommand(const ElevatedReplacement& replacement);

// The text that the macOS system's script runner executes to run an argument vector with
// administrator rights: do shell script "<words>" with administrator privileges. Each word is made
// one single-quoted shell word first and the whole command is then escaped for the double-quoted
// script string, so the script runner hands the shell exactly the quoted words.
QString administratorScript(const QStringList& command);

// A text as one single-quoted shell word: each single quote becomes '\'' (close, escaped quote, open).
QString singleQuotedShellWord(const QString& text);
// A text escaped for a double-quoted script string: \ becomes \\ and " becomes \".
QString scriptStringEscaped(const QString& text);

}  // namespace kelpa
