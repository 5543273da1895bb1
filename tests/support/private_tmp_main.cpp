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

#include "tests/support/namespaces.h"

namespace {

bool EnterPrivateTmp() {
  if (!qv::testing::UnshareAsRoot(CLONE_NEWNS, "private /tmp")) return false;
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
