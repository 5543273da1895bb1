#include "utils/trusted_dirs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "utils/tmp_paths.h"

namespace qv::upgrader::utils {

namespace {

constexpr int kDirectoryOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Why the directory `path`, fstat'ed as `st`, is not trusted; empty when it is.
std::string Distrust(const std::string& path, const struct stat& st) {
  if (st.st_uid != 0) {
    return path + " is owned by uid " + std::to_string(st.st_uid) + ", not by root";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return path + " is writable by group or others without the sticky bit";
  }
  return std::string();
}

}  // namespace

bool OpenDirectory(const std::string& path, bool trusted, UniqueFd& fd, struct stat& status,
                   std::string& reason) {
  if (path.empty() || path[0] != '/') {
    reason = path + ": not an absolute path";
    return false;
  }
  std::string reached = "/";
  UniqueFd current(::open("/", kDirectoryOpen));
  struct stat st {};
  if (!current || ::fstat(current.Get(), &st) != 0) {
    reason = "/: " + std::string(std::strerror(errno));
    return false;
  }
  if (trusted && !(reason = Distrust(reached, st)).empty()) return false;
  for (size_t start = 1; start < path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    reached += (reached.size() > 1 ? "/" : "") + part;
    // ".." would climb out of what was checked.
    if (part == "..") {
      reason = reached + ": a path through \"..\"";
      return false;
    }
    UniqueFd next(::openat(current.Get(), part.c_str(), kDirectoryOpen));
    if (!next || ::fstat(next.Get(), &st) != 0) {
      // A link at the name fails as ELOOP: say what it is.
      reason = reached + ": " + (errno == ELOOP ? "a symbolic link" : std::strerror(errno));
      return false;
    }
    if (trusted && !(reason = Distrust(reached, st)).empty()) return false;
    current = std::move(next);
  }
  fd = std::move(current);
  status = st;
  return true;
}

bool OpenRamdisk(UniqueFd& fd, struct stat& status) {
  std::string reason;
  UniqueFd ramdisk;
  struct stat st {};
  if (!OpenDirectory(kRamdiskPath, /*trusted=*/true, ramdisk, st, reason)) return false;
  // Its parent is looked up from the directory itself: the /tmp it is
  // mounted in.
  struct stat parent {};
  if (::fstatat(ramdisk.Get(), "..", &parent, 0) != 0 || parent.st_dev == st.st_dev) return false;
  fd = std::move(ramdisk);
  status = st;
  return true;
}

bool StillNames(const char* path, const struct stat& examined) {
  struct stat st {};
  return ::lstat(path, &st) == 0 && st.st_dev == examined.st_dev && st.st_ino == examined.st_ino;
}

}  // namespace qv::upgrader::utils
