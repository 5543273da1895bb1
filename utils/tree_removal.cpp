#include "utils/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "utils/owner.h"
#include "utils/unique_fd.h"

namespace qv::upgrader::utils {

namespace {

constexpr int kDirectoryOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A name that is swapped between its examination and its removal is
// examined again, this many times in all.
constexpr int kAttempts = 3;

bool IsDotOrDotDot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

bool SameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the directory `name` of `parentFd` that was examined as `seen` and
// seals it: it becomes the run's own with mode 0700, so no other user can
// add, remove or rename anything in it from here on. An invalid descriptor
// when the name no longer holds that directory or it cannot be sealed.
UniqueFd OpenSealed(int parentFd, const char* name, const struct stat& seen) {
  UniqueFd fd(::openat(parentFd, name, kDirectoryOpen));
  struct stat opened {};
  if (!fd || ::fstat(fd.Get(), &opened) != 0 || !SameObject(opened, seen)) return UniqueFd();
  if (opened.st_uid != ::geteuid() &&
      ::fchown(fd.Get(), ::geteuid(), static_cast<gid_t>(-1)) != 0) {
    return UniqueFd();
  }
  // After the owner change: until then the owner could have changed the
  // mode back.
  if (::fchmod(fd.Get(), S_IRWXU) != 0) return UniqueFd();
  return fd;
}

// A name in the sealed `topFd` that nothing bears; only the run can add
// names there, so it stays free until the run uses it.
bool FreeName(int topFd, unsigned long& serial, char (&name)[32]) {
  for (int tries = 0; tries < 1000; ++tries) {
    std::snprintf(name, sizeof name, ".removal.%lu", serial++);
    struct stat st {};
    if (::fstatat(topFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return true;
  }
  return false;
}

// Empties the sealed directory `childFd` into `topFd`: everything but
// directories is unlinked, directories (of the same file system `dev`) are
// moved up into the top directory, where the walk comes to them later.
// True when it removed or moved anything.
bool MoveContentsUp(int childFd, int topFd, dev_t dev, unsigned long& serial) {
  UniqueDir dir = OpenDirectoryStream(childFd);
  if (!dir) return false;
  bool changed = false;
  while (const dirent* entry = ::readdir(dir.get())) {
    const char* name = entry->d_name;
    if (IsDotOrDotDot(name)) continue;
    struct stat st {};
    if (::fstatat(childFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(childFd, name, 0) == 0) changed = true;
      continue;
    }
    // A mount point stays where it is (and keeps the child from going).
    if (st.st_dev != dev) continue;
    char moved[32];
    if (FreeName(topFd, serial, moved) && ::renameat(childFd, name, topFd, moved) == 0) {
      changed = true;
    }
  }
  return changed;
}

// Empties the sealed directory `topFd` (on device `dev`), a pass at a time:
// each pass unlinks what is not a directory and takes every directory apart
// (its contents up into the top one, then the emptied directory itself).
// A pass that changes nothing ends the walk, and every directory is moved
// at most once, so the passes end. True when the top directory is empty.
bool EmptySealed(int topFd, dev_t dev) {
  unsigned long serial = 0;
  for (;;) {
    UniqueDir dir = OpenDirectoryStream(topFd);
    if (!dir) return false;
    bool seenAny = false;
    bool changed = false;
    while (const dirent* entry = ::readdir(dir.get())) {
      const char* name = entry->d_name;
      if (IsDotOrDotDot(name)) continue;
      seenAny = true;
      struct stat st {};
      if (::fstatat(topFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (st.st_dev != dev) continue;  // a mount point: left alone
        UniqueFd child = OpenSealed(topFd, name, st);
        if (!child) continue;
        if (MoveContentsUp(child.Get(), topFd, dev, serial)) changed = true;
        child.Reset();
        if (::unlinkat(topFd, name, AT_REMOVEDIR) == 0) changed = true;
      } else if (::unlinkat(topFd, name, 0) == 0) {
        changed = true;
      }
    }
    if (!seenAny) return true;
    // What is left could not be removed (a mount point, a failing call).
    if (!changed) return false;
  }
}

}  // namespace

bool RemoveTreeAt(int directoryFd, const char* name) {
  struct stat parent {};
  if (::fstat(directoryFd, &parent) != 0) return false;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat st {};
    if (::fstatat(directoryFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(directoryFd, name, 0) == 0 || errno == ENOENT) return true;
      // EISDIR: it became a directory since; examined again.
      if (errno != EISDIR && errno != EPERM) return false;
      continue;
    }
    // Another file system mounted at the name is not part of the tree.
    if (st.st_dev != parent.st_dev) return false;
    UniqueFd top = OpenSealed(directoryFd, name, st);
    // Swapped since it was examined (for a link, say): examined again.
    if (!top) continue;
    if (!EmptySealed(top.Get(), st.st_dev)) return false;
    top.Reset();
    // Sealed, it can no longer be renamed away by anyone else, so the name
    // still holds it (unless the directory holding it is another user's, who
    // could put an empty directory of theirs in its place: that is removed).
    return ::unlinkat(directoryFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
  }
  return false;
}

}  // namespace qv::upgrader::utils
