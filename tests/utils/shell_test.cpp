// The shell runner: raw wait statuses pass through unchanged (the records
// show them so), and only an exit with status 0 counts as success.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include "utils/shell.h"

namespace {

using qv::upgrader::utils::CommandSucceeded;
using qv::upgrader::utils::RunAndReportShellCommand;
using qv::upgrader::utils::RunShellCommand;

TEST(Shell, StatusesAreRawWaitStatuses) {
  EXPECT_EQ(RunShellCommand("exit 0"), 0);
  EXPECT_EQ(RunShellCommand("exit 3"), 3 << 8);
  EXPECT_EQ(RunAndReportShellCommand("exit 1"), 256);
  // The shell itself killed: the status is the signal, not an exit.
  const int killed = RunShellCommand("kill -KILL $$");
  EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
}

TEST(Shell, OnlyExitStatusZeroSucceeds) {
  struct Case {
    int status;
    bool succeeded;
    const char* what;
  };
  const Case cases[] = {
      {0, true, "exit 0"},
      {1 << 8, false, "exit 1"},
      {255 << 8, false, "exit 255"},
      {-1, false, "no shell started"},
      {SIGKILL, false, "killed, the signal handed back itself"},
      {SIGSEGV | 0x80, false, "killed with a core dump"},
      {(128 + SIGKILL) << 8, false, "killed, shown as 128 + the signal"},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandSucceeded(c.status), c.succeeded) << c.what;
}

}  // namespace
