#pragma once

// The one recursive removal of the platform layer, shared by the file tree and the folder clean-ups.

namespace kelpa {

// Removes the entry name inside the directory open as directoryFd (AT_FDCWD: name is a path); a
// directory with everything in it, depth first. Works on descriptors with O_NOFOLLOW throughout, so
// a symbolic link, also one swapped in while this runs, is unlinked itself and nothing it points to
// is touched. A folder without owner rights gets them back so it can be emptied. Goes on past
// failures; returns the first error (an errno value), or 0.
int removeEntryWithoutFollowing(int directoryFd, const char* name);

// Sets the mode of the entry a path-only descriptor (O_PATH | O_NOFOLLOW) holds, through the
// descriptor's entry in /proc, which names that inode and never a link (fchmod() refuses such a
// descriptor). 0 or an errno value.
int changeModeOfPinned(int pinnedFd, unsigned mode);

// Makes the folder a path-only descriptor holds exactly owner-only (0700), whatever the umask left,
// provided it is the user's own (else EPERM: in a folder others can write, a name may hold another
// user's folder). 0 or an errno value.
int makeOwnPinnedFolderPrivate(int pinnedFd);

// Opens the folder a path-only descriptor holds for reading, also one without read rights for its
// owner once they are given back. A descriptor, or -1 with errno set.
int openPinnedFolder(int pinnedFd);

}  // namespace kelpa
