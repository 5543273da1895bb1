#pragma once
// Files that p12unwrap writes take their place only when they are complete.
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "utils/file_replacement.h"

namespace qv::p12unwrap {

// A new file that replaces whatever stands at `path` once it is complete:
// the data goes to a file created exclusively beside it (same directory,
// random name, never through a link), which is flushed to storage and then
// renamed over `path`. Whatever stood at `path` is neither opened nor
// followed: a symbolic link or a FIFO there is replaced by the name's new
// file, and a file that someone else holds open keeps its old contents. A
// directory at `path` is not replaced (Commit fails). Until Commit succeeds
// the new file is removed again when the object goes away.
//
// Every operation returns false on failure with `reason` set to a short text
// for the operator ("write: File too large"); after a failure only the
// destructor is meaningful.
class ReplacementFile {
 public:
  ReplacementFile() = default;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Creates the new file with permission bits `mode` as the umask leaves
  // them.
  [[nodiscard]] bool Create(const std::string& path, mode_t mode, std::string& reason);
  // Sets the permission bits to exactly `mode`.
  [[nodiscard]] bool SetMode(mode_t mode, std::string& reason);
  // Gives the file to `uid`:`gid` when the caller may; it stays the caller's
  // otherwise (only a privileged caller can give a file away).
  void TryOwner(uid_t uid, gid_t gid);
  // Appends all `size` bytes.
  [[nodiscard]] bool Write(const void* data, size_t size, std::string& reason);
  // Flushes the data to storage, closes the file and renames it over the
  // path given to Create.
  [[nodiscard]] bool Commit(std::string& reason);

 private:
  // Sets `reason` from the failed step; always false.
  bool Failed(std::string& reason) const;

  upgrader::utils::FileReplacement file_;
};

}  // namespace qv::p12unwrap
