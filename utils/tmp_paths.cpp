#include "utils/tmp_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "utils/tree_removal.h"
#include "utils/unique_fd.h"

namespace qv::upgrader::utils {

namespace {

// A name that someone fills again between the removal and the exclusive
// create is cleared again, this many times in all.
constexpr int kClaimAttempts = 3;

TmpEntry EntryOf(const char* path) {
  for (const FixedTmpPath& fixed : kFixedTmpPaths) {
    if (std::strcmp(fixed.path, path) == 0) return fixed.entry;
  }
  return TmpEntry::kFile;
}

bool Keeps(TmpEntry entry, const struct stat& st) {
  if (entry == TmpEntry::kMountPoint) return S_ISDIR(st.st_mode);
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// Removes what is at `path` (one of the fixed names: "/tmp/NAME" or a name
// on the RAM disk) through the directory that holds it.
bool Remove(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const std::string parent(path, slash == path ? 1 : static_cast<size_t>(slash - path));
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return dir && RemoveTreeAt(dir.Get(), slash + 1);
}

}  // namespace

bool ClearTmpPath(const char* path, mode_t createMode) {
  // A name inside another fixed name (a marker on the RAM disk) is looked up
  // through it: that one is cleared first.
  for (const FixedTmpPath& fixed : kFixedTmpPaths) {
    const size_t length = std::strlen(fixed.path);
    if (std::strncmp(path, fixed.path, length) == 0 && path[length] == '/' &&
        !ClearTmpPath(fixed.path)) {
      return false;
    }
  }
  const TmpEntry entry = EntryOf(path);
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    struct stat st {};
    if (::lstat(path, &st) == 0) {
      if (Keeps(entry, st)) return true;
      if (!Remove(path)) return false;
    } else if (errno != ENOENT) {
      // ENOTDIR: what should be the directory above is not one.
      return errno == ENOTDIR;
    }
    if (createMode == 0 || entry == TmpEntry::kMountPoint) return true;
    UniqueFd created(
        ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode));
    if (created) return true;
    // No directory to create it in: nothing can be put there either.
    if (errno == ENOENT || errno == ENOTDIR) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace qv::upgrader::utils
