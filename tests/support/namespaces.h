#pragma once
// New namespaces for a test main: as root directly, otherwise inside a new
// user namespace that maps the caller to root, which grants the mount rights
// there. `what` names the main in its messages.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace qv::testing {

inline bool WriteProcFile(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// `flags`: CLONE_NEWNS, CLONE_NEWPID, ... (never CLONE_NEWUSER, added when needed).
inline bool UnshareAsRoot(int flags, const char* what) {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(flags) == 0) return true;
  if (unshare(CLONE_NEWUSER | flags) != 0) {
    std::fprintf(stderr, "%s: unshare failed: %s\n", what, std::strerror(errno));
    return false;
  }
  WriteProcFile("/proc/self/setgroups", "deny");
  if (!WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
    std::fprintf(stderr, "%s: cannot map user ids\n", what);
    return false;
  }
  return true;
}

}  // namespace qv::testing
