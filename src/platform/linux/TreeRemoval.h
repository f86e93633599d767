#pragma once

// The one recursive removal of the platform layer, shared by the file tree and the folder clean-ups.

namespace kelpa {

// Removes the entry name inside the directory open as directoryFd (AT_FDCWD: name is a path); a
// directory with everything in it, depth first. Works on descriptors with O_NOFOLLOW throughout, so
// a symbolic link, also one swapped in while this runs, is unlinked itself and nothing it points to
// is touched. A folder without owner rights gets them back so it can be emptied. Goes on past
// failures; returns the first error (an errno value), or 0.
int removeEntryWithoutFollowing(int directoryFd, const char* name);

}  // namespace kelpa
