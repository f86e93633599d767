#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace kelpa {

// Times and removal of entries in a folder, never following a symbolic link.

// When an entry was created: its birth time where the file system records one, else its
// modification time. Empty when its attributes cannot be read.
std::optional<QDateTime> entryCreationTime(const QString& path);

// When an entry's content was last changed. Empty when its attributes cannot be read.
std::optional<QDateTime> entryModificationTime(const QString& path);

// Whether the entry (a link is a link) belongs to the user this process runs as.
bool isOwnEntry(const QString& path);

// The names of the entries directly inside directory that begin with prefix, "." and ".." left out;
// empty when it cannot be read. Read straight from the folder, without Qt's name filters (which
// compile a regular expression each time).
QStringList entryNamesWithPrefix(const QString& directory, const QString& prefix);

// Removes each named entry directly inside directory; a directory with everything in it. A symbolic
// link is removed itself, also one swapped in while this runs, so nothing outside directory is
// touched. Failures are ignored; the next entry is tried.
void removeEntriesWithoutFollowing(const QString& directory, const QStringList& names);

}  // namespace kelpa
