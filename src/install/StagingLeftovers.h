#pragma once

#include <QDateTime>
#include <QString>

namespace kelpa {

// The hidden name a new copy of the bundle is staged under inside the applications folder, followed
// by a UUID.
inline constexpr auto stagingPrefix = ".kelpa-staging-";
// The hidden name an old bundle is set aside under, directly inside the applications folder, while
// the new one is renamed into its place where the file system cannot swap them in one step;
// followed by a UUID.
inline constexpr auto setAsidePrefix = ".kelpa-previous-";
// A staging folder older than this is the leftover of an installer that was stopped mid-copy; a
// younger one may belong to an installer running now.
inline constexpr qint64 leftoverStagingAgeSeconds = 3600;

// Removes the entries directly inside the applications folder whose names begin with the staging
// prefix and that were created more than an hour before now. Entries whose age cannot be told stay.
// When no other installer of this user runs (this one holds the instance lock), this user's own
// staging entries go whatever their age; another user's installer may be copying into the others.
// A set-aside bundle that is a leftover by the same rules is put back in place while no installation
// is there, and removed once one is (an installer stopped between the renames of a replacement):
// an old installation is never removed while it is the only one. A symbolic link is removed itself,
// never followed; failures are ignored.
void removeLeftoverStaging(const QString& applicationsDirectory, const QDateTime& now,
                           bool noOtherInstallerRuns = false);

}  // namespace kelpa
