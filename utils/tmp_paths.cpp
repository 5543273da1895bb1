#include "utils/tmp_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/owner.h"
#include "utils/unique_fd.h"

namespace qv::upgrader::utils {

namespace {

// A planted tree deeper than this is not removed (the name is then left
// alone): the walk holds two descriptors per level.
constexpr int kMaxTreeDepth = 64;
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

// Empties the directory open as `dirFd` (on device `dev`). Every step goes
// through the descriptor of the directory above it, never through a path, so
// a directory swapped for a link halfway is never followed.
bool RemoveContents(int dirFd, dev_t dev, int depth) {
  if (depth > kMaxTreeDepth) return false;
  UniqueFd listFd(::dup(dirFd));
  if (!listFd) return false;
  UniqueDir dir(::fdopendir(listFd.Get()));
  if (!dir) return false;
  listFd.Release();
  bool removed = true;
  while (const dirent* entry = ::readdir(dir.get())) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) removed = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // Another file system mounted inside is left alone (and so is the
      // name that holds it).
      if (st.st_dev != dev) {
        removed = false;
        continue;
      }
      UniqueFd child(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat opened {};
      if (!child || ::fstat(child.Get(), &opened) != 0 || opened.st_ino != st.st_ino ||
          opened.st_dev != st.st_dev || !RemoveContents(child.Get(), dev, depth + 1)) {
        removed = false;
        continue;
      }
    }
    if (::unlinkat(dirFd, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      removed = false;
    }
  }
  return removed;
}

bool Remove(const char* path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) {
    UniqueFd dir(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (!dir || ::fstat(dir.Get(), &opened) != 0 || opened.st_ino != st.st_ino ||
        opened.st_dev != st.st_dev || !RemoveContents(dir.Get(), st.st_dev, 1)) {
      return false;
    }
    return ::rmdir(path) == 0 || errno == ENOENT;
  }
  return ::unlink(path) == 0 || errno == ENOENT;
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
      if (!Remove(path, st)) return false;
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
