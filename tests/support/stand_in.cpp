#include "tests/support/stand_in.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "tests/support/files.h"

namespace qv::testing {

namespace {

// Long enough for an exec on a loaded machine, short enough that a stand-in
// that never shows its command line fails the test instead of hanging it.
constexpr auto kCommandLineDeadline = std::chrono::seconds(20);

std::string ReadCommandLine(pid_t pid) {
  return ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
}

}  // namespace

pid_t SpawnStandIn(const std::vector<std::string>& argv, StandInOptions options) {
  // The read end sees end-of-file when the child's exec closes the write
  // end. That is not yet the moment the new command line shows: the kernel
  // closes the descriptors before it lays out the new program's arguments,
  // and in between /proc reads an empty command line.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args;
  std::string expected;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
    expected += arg;
    expected += '\0';
  }
  args.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    // An ignored disposition survives exec, as with a program that ignores
    // SIGTERM on its own.
    if (options.ignoreSigterm) signal(SIGTERM, SIG_IGN);
    if (options.user != 0 && (setgid(options.user) != 0 || setuid(options.user) != 0)) _exit(126);
    execv("/bin/sleep", args.data());
    _exit(127);
  }
  close(ready[1]);
  if (pid < 0) {
    close(ready[0]);
    return -1;
  }
  char byte;
  while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(ready[0]);

  const auto deadline = std::chrono::steady_clock::now() + kCommandLineDeadline;
  while (ReadCommandLine(pid) != expected) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) return -1;  // it ended, or failed to start
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    const struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return pid;
}

}  // namespace qv::testing
