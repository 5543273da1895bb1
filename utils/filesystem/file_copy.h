#pragma once
// Whole-file copy and rename-over. Neither function logs; callers report
// failures in their own words.
#include <string>

namespace qv::upgrader::utils::filesystem {

// Copies the bytes of `source` (never read through a symbolic link) into
// `destination`. An existing regular file with one link is replaced: the copy
// is written under the one fixed name `destination` + ".copy" (anything
// there is removed first), given the destination's owner, permission bits
// and inode flags, flushed to storage and renamed over it, so a failed copy
// leaves the destination as it was. Any other destination (none yet, a
// symbolic link, a device, a hard-linked file), and a regular one when the
// second copy cannot be made (no room for it), is written in place: over the
// old bytes, cut to the new size only at the end, so it never ends up
// shorter than it was. A new destination is created 0666 under the umask.
// Returns true when the destination holds exactly the bytes the source held
// when the copy began; false for a missing or linked source (nothing is
// created), an unwritable destination, or any read, write or flush failure.
[[nodiscard]] bool DuplicateFile(const std::string& source, const std::string& destination);

// The same from the open file `sourceFd`, read from its start (its position
// moves): a file held open, not named again.
[[nodiscard]] bool DuplicateFile(int sourceFd, const std::string& destination);

// When `source` is an existing regular file, renames it over `target` in one
// step. Returns true when the rename succeeded; false, changing nothing, for
// a missing source or a failed rename (the target then stays, even across
// file systems).
[[nodiscard]] bool ReplaceFile(const std::string& source, const std::string& target);

}  // namespace qv::upgrader::utils::filesystem
