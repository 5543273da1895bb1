// Test main for suites that find and signal processes by their command line.
// The tests run as process 1 of a private PID namespace with its own /proc,
// so the scan sees only the processes the tests start and a signal can reach
// no process of the host, whatever name a test uses.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support/namespaces.h"

namespace {

// In the namespace's first process: a /proc of this namespace only.
bool MountOwnProc() {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    std::fprintf(stderr, "private pid namespace: cannot mount /proc: %s\n", std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!qv::testing::UnshareAsRoot(CLONE_NEWPID | CLONE_NEWNS, "private pid namespace")) {
    std::fprintf(stderr, "refusing to run: these tests signal processes found by name\n");
    return 1;
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "private pid namespace: fork failed: %s\n", std::strerror(errno));
    return 1;
  }
  if (child == 0) {
    if (!MountOwnProc()) _exit(1);
    testing::InitGoogleTest(&argc, argv);
    // exit, not _exit: the leak check of a sanitizer build runs at exit.
    std::exit(RUN_ALL_TESTS());
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // _exit: once the namespace's first process has gone, this process can
  // start no thread or process in it, and a sanitizer build's leak check at a
  // normal exit would try to (the tests' own leaks were checked in the child).
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  std::fprintf(stderr, "test process ended by signal %d\n", WTERMSIG(status));
  _exit(1);
}
