#pragma once
// Removal of whatever stands at a name, a directory tree included, where
// other users may have put it (/tmp, the extraction directories).
//
// A walk by path (as rm -r does in some builds) can be turned anywhere by a
// user who swaps a directory for a link halfway: root would then remove
// files outside the tree. This walk works only through descriptors it
// holds, opened without following links, and stays on the file system of
// the directory it starts in. Before it reads a directory it makes that
// directory the run's own, open to no one else, so nothing in it can be
// swapped, moved away or added to while it is emptied. It holds two
// directories open whatever the depth (what a directory holds is moved up
// into the top one rather than descended into), so no depth of tree stops it.
namespace qv::upgrader::utils {

// Removes the entry `name` of the directory open as `directoryFd`: a file,
// link or other non-directory is unlinked (a link itself, never what it
// points to); a directory goes with everything in it, at any depth. A
// directory on another file system (a mount point), at the name or
// anywhere below it, is left alone, and so are the directories that hold
// it. True when nothing is left at the name (nothing was there, or all of
// it was removed); false, with what could not be removed left in place,
// otherwise. Directories of the tree that stay behind are the run's own,
// mode 0700.
[[nodiscard]] bool RemoveTreeAt(int directoryFd, const char* name);

}  // namespace qv::upgrader::utils
