#include "tests/upgrader/stand_in.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace qv::testing {

pid_t SpawnStandIn(const std::vector<std::string>& argv, StandInOptions options) {
  // The read end sees end-of-file when the child's exec closes the write
  // end: from then on /proc shows the stand-in's own command line, not ours.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    // An ignored disposition survives exec, as with a program that ignores
    // SIGTERM on its own.
    if (options.ignoreSigterm) signal(SIGTERM, SIG_IGN);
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
  return pid;
}

}  // namespace qv::testing
