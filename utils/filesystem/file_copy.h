#pragma once
// Whole-file copy and rename-over. Neither function logs; callers report
// failures in their own words.
#include <string>

namespace qv::upgrader::utils::filesystem {

// Copies the bytes of `source` into `destination`. The copy is written to a
// temporary file beside the destination, flushed to storage and renamed over
// it, so a failed copy (full flash, source shrinking, ...) leaves the
// destination as it was and no temporary file behind. An existing
// destination keeps its permission bits and owner; a new one is created 0666
// under the umask. Returns true when the destination holds exactly the bytes
// the source held when the copy began; false for a missing source (nothing
// is created), an unwritable destination directory, or any read, write or
// flush failure.
[[nodiscard]] bool DuplicateFile(const std::string& source, const std::string& destination);

// When `source` is an existing regular file, removes `target` and renames
// `source` to it; returns true (the outcomes of the removal and rename are
// not examined). Returns false, changing nothing, otherwise.
[[nodiscard]] bool ReplaceFile(const std::string& source, const std::string& target);

}  // namespace qv::upgrader::utils::filesystem
