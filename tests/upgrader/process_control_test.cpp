// Finding programs by their command line and stopping them, as the watchdog
// hand-over does with the companion programs. Runs as process 1 of a private
// PID namespace, so /proc lists only the stand-ins started here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/stand_in.h"
#include "tests/support/stdout_capture.h"
#include "upgrader/reboot.h"

namespace {

using qv::testing::SpawnStandIn;
using qv::upgrader::utils::check_process;
using qv::upgrader::utils::kill_process;

// Reaps stand-ins a test left running, so each test starts with a clean
// listing.
class ProcessControl : public ::testing::Test {
 protected:
  pid_t Spawn(const std::vector<std::string>& argv, bool ignoreSigterm = false) {
    const pid_t pid = SpawnStandIn(argv, {ignoreSigterm});
    if (pid > 0) started_.push_back(pid);
    return pid;
  }
  // The signal that ended `pid` (0 if it exited normally); reaps it.
  static int EndingSignal(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  static bool Alive(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

 private:
  std::vector<pid_t> started_;
};

struct MatchCase {
  const char* name;
  bool matches;
};

TEST_F(ProcessControl, CheckProcessMatchesTheBlankJoinedCommandLineByPrefix) {
  const pid_t watchdog = Spawn({"/sbin/watchdog", "5", "995"});
  ASSERT_GT(watchdog, 0);
  const MatchCase cases[] = {
      {"/sbin/watchdog", true},
      {"/sbin/watchdog 5 995", true},
      {"/sbin/watchdog 5 995 \t ", true},  // trailing blanks do not count
      {"/sbin/watch", true},               // a prefix is enough
      {"/sbin/watchdog 5 9950", false},    // longer than the command line
      {"/sbin/watchdog 5 996", false},
      {"watchdog", false},  // the start of the command line, not a word in it
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(check_process(c.name), c.matches ? watchdog : 0) << '"' << c.name << '"';
  }
}

TEST_F(ProcessControl, CheckProcessDoesNotMatchACommandLineShorterThanTheName) {
  ASSERT_GT(Spawn({"/sbin/watch", "1000"}), 0);
  EXPECT_EQ(check_process("/sbin/watchdog"), 0);
}

TEST_F(ProcessControl, CheckProcessComparesLongNamesInFull) {
  // Two command lines that agree far beyond 64 bytes: a read cut short
  // would take the first for the second.
  const std::string common = "/usr/bin/led-flasher-" + std::string(80, 'x');
  const pid_t decoy = Spawn({common + "-decoy", "1000"});
  const pid_t wanted = Spawn({common + "-wanted", "1000"});
  ASSERT_GT(decoy, 0);
  ASSERT_GT(wanted, 0);
  EXPECT_EQ(check_process((common + "-wanted 1000").c_str()), wanted);
  EXPECT_EQ(check_process((common + "-wanted 1001").c_str()), 0);
}

TEST_F(ProcessControl, AnotherUsersLookAlikeIsNeverFoundSignalledOrWaitedFor) {
  // Listed first, ignoring SIGTERM: were it taken for the program, the hand-
  // over would signal it, wait eleven pauses and leave the program running.
  const pid_t lookAlike = SpawnStandIn({"/sbin/watchdog", "1000"}, {true, 1000});
  ASSERT_GT(lookAlike, 0);
  const pid_t watchdog = Spawn({"/sbin/watchdog", "999"});
  ASSERT_GT(watchdog, 0);
  EXPECT_EQ(check_process("/sbin/watchdog"), watchdog);
  // The pause reaps the ended program, which until then answers the probe
  // (without waiting for one that was never signalled).
  int pauses = 0;
  int endedBy = -1;
  EXPECT_TRUE(kill_process("/sbin/watchdog", true, nullptr, false, [&] {
    ++pauses;
    for (int i = 0; i < 200 && endedBy < 0; ++i) {
      int status = 0;
      if (waitpid(watchdog, &status, WNOHANG) == watchdog) {
        endedBy = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      } else {
        usleep(10000);
      }
    }
  }));
  EXPECT_EQ(endedBy, SIGTERM);
  EXPECT_EQ(pauses, 1);
  EXPECT_TRUE(Alive(lookAlike));
  kill(lookAlike, SIGKILL);
  EXPECT_EQ(EndingSignal(lookAlike), SIGKILL) << "only the test's own SIGKILL ended it";
  EXPECT_EQ(check_process("/sbin/watchdog"), 0);
}

TEST_F(ProcessControl, CheckProcessReportsAnEmptyName) {
  for (const char* name : {"", "  \t"}) {
    qv::testing::StdoutCapture out;
    ASSERT_TRUE(out.Start());
    EXPECT_EQ(check_process(name), 0);
    EXPECT_EQ(out.Finish(), "Util: no command specified\n");
  }
}

TEST_F(ProcessControl, KillProcessStopsOnlyTheFirstOfTwoMatches) {
  const pid_t first = Spawn({"/usr/bin/flasher", "1000"});
  const pid_t second = Spawn({"/usr/bin/flasher", "999", "1"});
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  // Reaping waits for the program: without a signal sent it would wait long.
  ASSERT_TRUE(kill_process("/usr/bin/flasher", false, nullptr, false));
  EXPECT_EQ(EndingSignal(first), SIGTERM);
  EXPECT_TRUE(Alive(second));
}

TEST_F(ProcessControl, KillProcessWithoutAMatchSignalsNothing) {
  const pid_t other = Spawn({"/usr/bin/flasher", "1000"});
  ASSERT_GT(other, 0);
  int pauses = 0;
  EXPECT_FALSE(kill_process("/sbin/watchdog", true, nullptr, false, [&] { ++pauses; }));
  EXPECT_EQ(pauses, 0);
  EXPECT_TRUE(Alive(other));
}

TEST_F(ProcessControl, KillProcessWaitsForAProgramThatEndsOnSigterm) {
  const pid_t watchdog = Spawn({"/sbin/watchdog", "5", "995"});
  ASSERT_GT(watchdog, 0);
  int pauses = 0;
  int endedBy = -1;
  qv::testing::StdoutCapture out;
  ASSERT_TRUE(out.Start());
  // Until it is reaped the ended program still answers the probe; the pause
  // reaps it, so exactly one pause passes before the probe finds it gone.
  EXPECT_TRUE(kill_process("/sbin/watchdog", true, nullptr, true, [&] {
    if (pauses++ == 0) endedBy = EndingSignal(watchdog);
  }));
  EXPECT_EQ(out.Finish(), "Util: sending SIGTERM to /sbin/watchdog\n");
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(endedBy, SIGTERM);
}

TEST_F(ProcessControl, KillProcessCostsNoPauseForAProgramThatEndsAtOnce) {
  const pid_t watchdog = Spawn({"/sbin/watchdog", "5", "995"});
  ASSERT_GT(watchdog, 0);
  // Reaped the moment it ends, as the device's init reaps the companions
  // (here no zombie is left to answer the probe).
  struct sigaction reapAtOnce {};
  reapAtOnce.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGCHLD, &reapAtOnce, &previous), 0);
  int pauses = 0;
  const bool stopped = kill_process("/sbin/watchdog", true, nullptr, false, [&] { ++pauses; });
  sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(pauses, 0);
  EXPECT_NE(kill(watchdog, 0), 0);
}

TEST_F(ProcessControl, KillProcessKillsAProgramThatIgnoresSigtermAfterElevenPauses) {
  const pid_t stubborn = Spawn({"/sbin/watchdog", "5", "995"}, /*ignoreSigterm=*/true);
  ASSERT_GT(stubborn, 0);
  int pauses = 0;
  bool aliveAtEveryPause = true;
  qv::testing::StdoutCapture out;
  ASSERT_TRUE(out.Start());
  const bool killed = kill_process("/sbin/watchdog", true, "wd", true, [&] {
    ++pauses;
    aliveAtEveryPause = aliveAtEveryPause && Alive(stubborn);
  });
  EXPECT_EQ(out.Finish(),
            "wd: sending SIGTERM to /sbin/watchdog\nwd: sending SIGKILL to /sbin/watchdog\n");
  ASSERT_TRUE(killed);
  EXPECT_EQ(pauses, 11);
  EXPECT_TRUE(aliveAtEveryPause);
  EXPECT_EQ(EndingSignal(stubborn), SIGKILL);
}

TEST_F(ProcessControl, KillProcessWithoutWaitReturnsAtOnce) {
  const pid_t stubborn = Spawn({"/sbin/watchdog", "1000"}, /*ignoreSigterm=*/true);
  ASSERT_GT(stubborn, 0);
  int pauses = 0;
  EXPECT_TRUE(kill_process("/sbin/watchdog", false, nullptr, false, [&] { ++pauses; }));
  EXPECT_EQ(pauses, 0);
  EXPECT_TRUE(Alive(stubborn));
}

}  // namespace
