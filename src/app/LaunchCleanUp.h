#pragma once

namespace kelpa {

// Removes what earlier runs of this user left behind: in the installer's private folder the
// downloads, partial files nobody continues and extraction folders, and in the applications folder
// the staging folders of a copy that was stopped, and beside the state files (resume data, client
// identifier) the new files of a write that was stopped before its rename. With noOtherInstallerRuns (this installer
// holds the instance lock) every such leftover goes at once; otherwise only those older than an hour, since an
// installer running now may own the younger ones. The user's own leftovers of earlier versions in the temporary folder
// itself go after an hour. Main thread, at launch.
void cleanUpLeftoversOfEarlierRuns(bool noOtherInstallerRuns);

}  // namespace kelpa
