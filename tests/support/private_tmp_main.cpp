// Test main for suites that touch fixed paths under /tmp (the upgrade log,
// extraction targets). Before any test runs, the process moves into a private
// mount namespace and mounts a fresh tmpfs on /tmp, so nothing a test writes
// there reaches the host's /tmp and parallel suites do not see each other.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

bool WriteProcFile(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

bool EnterPrivateTmp() {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWNS) != 0) {
    // Not root: a user namespace grants the mount rights inside it.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      std::fprintf(stderr, "private /tmp: unshare failed: %s\n", std::strerror(errno));
      return false;
    }
    WriteProcFile("/proc/self/setgroups", "deny");
    if (!WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      std::fprintf(stderr, "private /tmp: cannot map user ids\n");
      return false;
    }
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "private /tmp: cannot make mounts private: %s\n", std::strerror(errno));
    return false;
  }
  if (mount("qvtmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    std::fprintf(stderr, "private /tmp: cannot mount tmpfs: %s\n", std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!EnterPrivateTmp()) {
    std::fprintf(stderr, "refusing to run: these tests write fixed paths under /tmp\n");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
