#pragma once

#include <QDateTime>
#include <QString>

namespace kelpa {

// The hidden name a new copy of the bundle is staged under inside the applications folder, followed
// by a UUID.
inline constexpr auto stagingPrefix = ".kelpa-staging-";
// A staging folder older than this is the leftover of an installer that was stopped mid-copy; a
// younger one may belong to an installer running now.
inline constexpr qint64 leftoverStagingAgeSeconds = 3600;

// Removes the entries directly inside the applications folder whose names begin with the staging
// prefix and that were created more than an hour before now. Entries whose age cannot be told stay.
// When no other installer of this user runs (this one holds the instance lock), this user's own
// staging entries go whatever their age; another user's installer may be copying into the others.
// A symbolic link is removed itself, never followed; failures are ignored.
void removeLeftoverStaging(const QString& applicationsDirectory, const QDateTime& now,
                           bool noOtherInstallerRuns = false);

}  // namespace kelpa
