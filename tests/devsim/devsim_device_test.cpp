// The simulated router keeps what happens inside it away from the host and
// behaves like the device where the upgrade depends on it: flash figures
// and attributes, RAM lost at a reset, its own processes, the watchdog and
// power cuts, and the record of the stub tools and fakes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/device_required.h"
#include "tests/support/host_shell.h"
#include "tools/devsim/testing/devsim.h"

namespace qv::devsim::testing {
namespace {

using ::qv::testing::RunOnHost;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t CountEntries(const std::string& dir) {
  std::string count;
  static_cast<void>(RunOnHost("ls -A '" + dir + "' | wc -l", count));
  return static_cast<size_t>(std::strtoul(count.c_str(), nullptr, 10));
}

// A watchdog count written the way the driver does it: 5000 as a 32-bit
// little-endian word at 0x80056050 of /dev/mem, in one write (byte by byte,
// devsim could see the count half written). The writer takes the word on its
// standard input.
const std::string kWatchdogWordWriter =
    "dd of=/dev/mem bs=4 count=1 seek=$((0x80056050 / 4)) conv=notrunc 2>/dev/null";
const std::string kCount5000 = "printf '\\210\\023\\000\\000'";
const std::string kArmWatchdog = kCount5000 + " | " + kWatchdogWordWriter;

// Shell function for the device: waits until the fake with process id $1
// has recorded its start. It blocks its signals before that and from then on
// records every signal it receives; earlier a SIGTERM would end it
// unrecorded.
const char kReadyFunction[] =
    "ready() { t=$(printf '\\t'); "
    "until grep -qs \"^start$t[0-9]*$t$1$t\" \"$DEVSIM_RECORD\"; do sleep 0.01; done; }; ";

TEST(DeviceIsolationTest, RemovingSystemFilesInsideLeavesTheHostsAlone) {
  QV_DEVSIM_REQUIRE();
  const size_t before = CountEntries("/usr/share/doc");
  ASSERT_GT(before, 0u) << "the host needs a populated /usr/share/doc for this test";
  Device dev;
  RunResult run = dev.Shell("rm -rf /usr/share/doc && test ! -e /usr/share/doc && echo gone");
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  EXPECT_EQ(Trim(run.output), "gone");
  EXPECT_EQ(CountEntries("/usr/share/doc"), before);
  // The removal is the flash's: it holds after a reboot too.
  EXPECT_FALSE(dev.Exists("/usr/share/doc"));
}

TEST(DeviceIsolationTest, KillingByNameInsideSparesAHostProcessOfThatName) {
  QV_DEVSIM_REQUIRE();
  const std::string name = "qvds" + std::to_string(getpid() % 100000);
  Device dev;
  const std::string copy = dev.ScratchDir() + "/" + name;
  {
    std::ifstream in("/bin/sleep", std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    execl(copy.c_str(), name.c_str(), "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  usleep(100000);

  // The same program inside the device dies; the host's does not, and the
  // device cannot even see the host's process id.
  dev.HostFile("/usr/local/bin/" + name, copy);
  RunResult run = dev.Shell(
      name + " 60 & until pgrep -x " + name + " >/dev/null; do sleep 0.01; done; " +
      "pkill -9 -x " + name + "; wait $!; echo status=$?; " + "kill -0 " + std::to_string(host) +
      " 2>/dev/null && echo host-visible; " + "pkill -9 -x " + name + "; echo second=$?");
  EXPECT_EQ(run.exitStatus, 0) << run.errors;
  EXPECT_EQ(Lines(run.output), (std::vector<std::string>{"status=137", "second=1"}));

  int status = 0;
  EXPECT_EQ(waitpid(host, &status, WNOHANG), 0) << "the host's " << name << " was killed";
  kill(host, SIGKILL);
  waitpid(host, &status, 0);
}

TEST(DeviceFlashTest, FreeSpaceIsExactlyWhatWasAskedToTheBlock) {
  QV_DEVSIM_REQUIRE();
  struct Case {
    uint64_t asked;
    uint64_t seen;
  } cases[] = {
      {157286400, 157286400},         // the upgrade's threshold
      {157286400 - 1024, 157285376},  // one block below it
      {52428800, 52428800},           // the clean-up's lower bound
      {1000000, 999424},              // not a whole block: rounded down
  };
  for (const Case& c : cases) {
    Device dev;
    dev.FreeSpace(c.asked);
    RunResult run = dev.Shell("stat -f -c '%a %S' /");
    ASSERT_EQ(run.exitStatus, 0) << run.errors;
    uint64_t blocks = 0;
    uint64_t size = 0;
    std::istringstream(run.output) >> blocks >> size;
    EXPECT_EQ(blocks * size, c.seen) << "asked " << c.asked;
    EXPECT_EQ(run.report.freeAtBoot, c.seen);
  }
}

TEST(DeviceFlashTest, WritingUsesSpaceAndRemovingFreesIt) {
  QV_DEVSIM_REQUIRE();
  Device dev;
  dev.FreeSpace(100 << 20);
  RunResult run = dev.Shell(
      "free() { stat -f -c '%a' /; }; free; dd if=/dev/zero of=/big bs=1024 count=4096 2>/dev/null; "
      "sync; free; rm /big; sync; free");
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  std::vector<std::string> figures = Lines(run.output);
  ASSERT_EQ(figures.size(), 3u) << run.output;
  const long start = std::stol(figures[0]);
  EXPECT_EQ(start, 100 * 1024);
  EXPECT_LE(std::stol(figures[1]), start - 4096);
  EXPECT_EQ(std::stol(figures[2]), start);
}

TEST(DeviceFlashTest, CompressAttributeSticksOnFlashButNotInRam) {
  QV_DEVSIM_REQUIRE();
  Device dev;
  dev.File("/home/data/file", "payload\n");
  RunResult run = dev.Shell(
      "chattr +c /home/data/file && lsattr /home/data/file | cut -c1-22; "
      "echo x > /tmp/f; chattr +c /tmp/f 2>/dev/null && echo ram-took-it || echo ram-refused");
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  std::vector<std::string> lines = Lines(run.output);
  ASSERT_EQ(lines.size(), 2u) << run.output;
  EXPECT_NE(lines[0].find('c'), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "ram-refused");
  RunResult again = dev.Inspect({"lsattr", "/home/data/file"});
  EXPECT_NE(again.output.substr(0, 22).find('c'), std::string::npos) << again.output;
}

TEST(DeviceFlashTest, FlashSurvivesARebootAndRamDoesNot) {
  QV_DEVSIM_REQUIRE();
  Device dev;
  RunResult first = dev.Shell(
      "echo kept > /etc/devsim-kept; echo lost > /tmp/lost; echo lost > /tmp/ramdisk/lost");
  ASSERT_EQ(first.exitStatus, 0) << first.errors;
  RunResult second = dev.Shell(
      "cat /etc/devsim-kept; test -e /tmp/lost || echo tmp-empty; test -e /tmp/ramdisk/lost || echo ramdisk-empty");
  ASSERT_EQ(second.exitStatus, 0) << second.errors;
  EXPECT_EQ(Lines(second.output), (std::vector<std::string>{"kept", "tmp-empty", "ramdisk-empty"}));
  struct stat st {};
  EXPECT_NE(stat("/etc/devsim-kept", &st), 0) << "a device file reached the host";
}

// Runs the devsim program itself with `args` (standard error with the output).
int RunDevsim(const std::string& args, std::string& output) {
  return RunOnHost(std::string(QV_TEST_DEVSIM) + " " + args + " 2>&1", output);
}

// A kept flash is a router's state: --state does not start it afresh
// unless told to.
TEST(DeviceFlashTest, KeptFlashIsReplacedOnlyWithForce) {
  QV_DEVSIM_REQUIRE();
  Device dev;
  ASSERT_EQ(dev.Shell("echo upgraded > /etc/devsim-kept").exitStatus, 0);
  const std::string state = ShellQuote(dev.StateDir());
  std::string output;
  EXPECT_EQ(RunDevsim("run --state " + state + " -- true", output), kExitFailure);
  EXPECT_EQ(output, "devsim: --state: " + dev.StateDir() +
                        "/flash.img holds a kept flash; boot it "
                        "with --boot-from " +
                        dev.StateDir() + ", or give --force to replace it\n");
  std::string kept;
  ASSERT_TRUE(dev.ReadFile("/etc/devsim-kept", kept));
  EXPECT_EQ(kept, "upgraded\n");

  EXPECT_EQ(RunDevsim("run --state " + state + " --boot-from " + state + " -- true", output), 0)
      << output;
  EXPECT_EQ(RunDevsim("run --state " + state + " --force -- true", output), 0) << output;
  EXPECT_FALSE(dev.Exists("/etc/devsim-kept"));
}

TEST(DevsimCommandLineTest, VersionIsTheProjectVersion) {
  std::string output;
  EXPECT_EQ(RunDevsim("--version", output), 0);
  EXPECT_EQ(output, std::string("devsim ") + QV_PROJECT_VERSION + "\n");
}

TEST(DeviceWatchdogTest, ArmingResetsAtOnceWithFastReset) {
  QV_DEVSIM_REQUIRE();
  Device dev;
  dev.FastReset();
  RunResult run = dev.Shell("sleep 30 & until pgrep -x sleep >/dev/null; do :; done; " +
                            kArmWatchdog + "; sleep 3; echo survived > /etc/survived");
  EXPECT_EQ(run.exitStatus, kExitReset) << run.errors;
  ASSERT_TRUE(run.report.valid) << run.report.parseError;
  EXPECT_EQ(run.report.resetCause, "watchdog");
  EXPECT_EQ(run.report.countdownMs, 5000u);
  EXPECT_LT(run.report.resetAfterMs, 500u);
  EXPECT_EQ(run.report.watchdogLastValue, 5000u);
  EXPECT_TRUE(run.report.ProcessAlive("sleep"));  // what was running when it reset
  EXPECT_FALSE(dev.Exists("/etc/survived"));
}

// The upgrade kills a companion and arms the watchdog at once: with a fast
// reset the kill must still be in the report, and the companion not among
// the processes that were running.
TEST(DeviceWatchdogTest, AKillRightBeforeAFastResetIsInTheReport) {
  QV_DEVSIM_REQUIRE();
  Device dev;
  dev.FastReset();
  // The writer of the word waits on a pipe, so the kill and the write follow
  // one another within microseconds.
  RunResult run =
      dev.Shell(std::string(kReadyFunction) +
                "sh -c 'fake-led --ignore-sigterm & echo $! >/tmp/l'; l=$(cat /tmp/l); ready $l; "
                "mkfifo /tmp/arm; " +
                kWatchdogWordWriter + " </tmp/arm & sleep 0.2; kill -KILL $l; " + kCount5000 +
                " >/tmp/arm; sleep 3");
  EXPECT_EQ(run.exitStatus, kExitReset) << run.errors;
  ASSERT_TRUE(run.report.valid) << run.report.parseError;
  EXPECT_EQ(run.report.SignalsOf("fake-led"), std::vector<int>{SIGKILL});
  EXPECT_FALSE(run.report.ProcessAlive("fake-led"));
}

TEST(DeviceWatchdogTest, ArmingResetsWhenTheCountdownRunsOut) {
  QV_DEVSIM_REQUIRE();
  Device dev;
  RunResult run =
      dev.Shell(kArmWatchdog +
                "; sleep 1; od -An -tu4 -j $((0x80056050)) -N4 /dev/mem; sleep 10; echo survived");
  EXPECT_EQ(run.exitStatus, kExitReset) << run.errors;
  ASSERT_TRUE(run.report.valid) << run.report.parseError;
  EXPECT_EQ(run.report.resetCause, "watchdog");
  EXPECT_GE(run.report.resetAfterMs, 4990u);
  EXPECT_LT(run.report.resetAfterMs, 6000u);
  // The word shows the time left, as the hardware's register does (about
  // 4000 ms; a loaded machine starts od later).
  const long left = std::stol(Trim(run.output));
  EXPECT_GT(left, 1500);
  EXPECT_LT(left, 4500);
}

TEST(DevicePowerCutTest, CutsAtTheAskedRecordAndKeepsOnlyTheFlash) {
  QV_DEVSIM_REQUIRE();
  Device dev;
  dev.PowerCutAfterRecords(3);
  RunResult run = dev.Shell(
      "for i in 1 2 3 4 5 6; do echo $i > /etc/progress; "
      "echo \"2024035 14:07:0$i - record $i\" >> /tmp/upgrade_log; sleep 0.2; done; echo survived");
  EXPECT_EQ(run.exitStatus, kExitReset) << run.errors;
  ASSERT_TRUE(run.report.valid) << run.report.parseError;
  EXPECT_EQ(run.report.resetCause, "power-cut");
  EXPECT_EQ(run.report.powerCutRecords, 3u);
  EXPECT_EQ(Lines(run.report.logAtCut).size(), 3u);
  EXPECT_EQ(run.output, "");
  std::string progress;
  ASSERT_TRUE(dev.ReadFile("/etc/progress", progress));
  EXPECT_EQ(progress, "3\n");
  EXPECT_FALSE(dev.Exists("/tmp/upgrade_log"));
}

// The cut is exact: it lands right after the N-th record reaches the log,
// before its writer makes the file that follows, so the files of the first
// N-1 steps exist and no other.
TEST(DevicePowerCutTest, LandsRightAfterTheNthRecordBeforeTheWriterGoesOn) {
  QV_DEVSIM_REQUIRE();
  for (uint64_t n : {1u, 2u, 3u, 5u, 6u, 8u, 13u}) {
    SCOPED_TRACE("cut after record " + std::to_string(n));
    Device dev;
    dev.Directory("/etc/steps");
    dev.PowerCutAfterRecords(n);
    RunResult run = dev.Run({QV_RECORD_THEN_MARK, "20", "/etc/steps"});
    ASSERT_EQ(run.exitStatus, kExitReset) << run.errors;
    ASSERT_TRUE(run.report.valid) << run.report.parseError;
    EXPECT_EQ(run.report.resetCause, "power-cut");
    EXPECT_EQ(run.report.powerCutRecords, n);
    const std::vector<std::string> log = Lines(run.report.logAtCut);
    ASSERT_EQ(log.size(), n);
    EXPECT_NE(log.back().find(" - step " + std::to_string(n)), std::string::npos) << log.back();
    for (uint64_t i = 1; i <= n + 1; ++i) {
      EXPECT_EQ(dev.Exists("/etc/steps/made-" + std::to_string(i)), i < n) << "made-" << i;
    }
  }
}

// A shell's own writes are held the same way, in both shells: the step after
// the N-th record never runs, however quickly it follows.
TEST(DevicePowerCutTest, HoldsAShellWriterAtTheRecord) {
  QV_DEVSIM_REQUIRE();
  for (bool busybox : {false, true}) {
    SCOPED_TRACE(busybox ? "BusyBox shell" : "host shell");
    Device dev;
    if (busybox) dev.Busybox();
    dev.PowerCutAfterRecords(4);
    RunResult run = dev.Shell(
        "for i in 1 2 3 4 5 6 7 8; do echo \"2024035 14:07:0$i - record $i\" >> /tmp/upgrade_log; "
        "echo $i > /etc/progress; done; echo survived");
    ASSERT_EQ(run.exitStatus, kExitReset) << run.errors;
    EXPECT_EQ(run.report.powerCutRecords, 4u);
    EXPECT_EQ(run.output, "");
    std::string progress;
    ASSERT_TRUE(dev.ReadFile("/etc/progress", progress));
    EXPECT_EQ(progress, "3\n");
  }
}

TEST(DeviceRecordTest, ReportsStubCommandsInOrderAndTheSignalsFakesReceived) {
  QV_DEVSIM_REQUIRE();
  Device dev;
  dev.Daemons().Fail("systemctl", 3);
  // Nothing waits for the fakes to take the last signals: the report has
  // them all the same.
  RunResult run = dev.Shell(
      std::string(kReadyFunction) +
      "mount -o remount,compr=zlib /; pkill -9 rsyslogd; pkill snmpd; pkill -SIGINT service-manager; "
      "fake-watchdog --ignore-sigterm -t 5 & w=$!; fake-led & l=$!; ready $w; ready $l; "
      "pkill fake-watchdog; pkill fake-led; "
      "umount /tmp/ramdisk/; grep -c ' /tmp/ramdisk ' /proc/mounts; systemctl preset-all; echo systemctl=$?");
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  EXPECT_EQ(Lines(run.output), (std::vector<std::string>{"0", "systemctl=3"}));
  const Report& r = run.report;
  ASSERT_TRUE(r.valid) << r.parseError;
  EXPECT_EQ(r.CommandLines(),
            (std::vector<std::string>{"mount -o remount,compr=zlib /", "umount /tmp/ramdisk/",
                                      "systemctl preset-all"}));
  EXPECT_EQ(r.SignalsOf("rsyslogd"), std::vector<int>{SIGKILL});
  EXPECT_EQ(r.SignalsOf("snmpd"), std::vector<int>{SIGTERM});
  EXPECT_EQ(r.SignalsOf("service-manager"), std::vector<int>{SIGINT});
  EXPECT_EQ(r.SignalsOf("fake-watchdog"), std::vector<int>{SIGTERM});
  EXPECT_EQ(r.SignalsOf("fake-led"), std::vector<int>{SIGTERM});
  // Alive at the end: what ignored or survived its signal, and the daemons
  // nobody stopped.
  EXPECT_TRUE(r.ProcessAlive("service-manager"));
  EXPECT_TRUE(r.ProcessAlive("fake-watchdog"));
  EXPECT_TRUE(r.ProcessAlive("msp-aztech"));
  EXPECT_FALSE(r.ProcessAlive("rsyslogd"));
  EXPECT_FALSE(r.ProcessAlive("fake-led"));
}

// A program signalled right after its start, before it has taken its
// signals over, ends by the signal's default action: the report still names
// the signal, once, and a signal a fake recorded itself is not doubled.
TEST(DeviceRecordTest, SignalsThatEndAFakeBeforeItRecordsAreReportedOnce) {
  QV_DEVSIM_REQUIRE();
  Device dev;
  // Started as the upgrade starts its companions ("PROGRAM &" in a shell
  // that then exits), so the device's init is the one that reaps them.
  RunResult run = dev.Shell(
      std::string(kReadyFunction) +
      "gone() { while kill -0 $1 2>/dev/null; do sleep 0.01; done; }; "
      "sh -c 'DEVSIM_START_DELAY_MS=5000 fake-led & echo $! >/tmp/l; "
      "DEVSIM_START_DELAY_MS=5000 fake-watchdog & echo $! >/tmp/w; "
      "fake-daemon & echo $! >/tmp/d; sleep 5 & echo $! >/tmp/s'; "
      "l=$(cat /tmp/l) w=$(cat /tmp/w) d=$(cat /tmp/d) s=$(cat /tmp/s); sleep 0.3; ready $d; "
      "kill -TERM $l $d $s; kill -KILL $w; gone $l; gone $w; gone $d; gone $s; echo done");
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  EXPECT_EQ(run.output, "done\n");
  const Report& r = run.report;
  ASSERT_TRUE(r.valid) << r.parseError;
  EXPECT_EQ(r.SignalsOf("fake-led"), std::vector<int>{SIGTERM});
  EXPECT_EQ(r.SignalsOf("fake-watchdog"), std::vector<int>{SIGKILL});
  EXPECT_EQ(r.SignalsOf("fake-daemon"), std::vector<int>{SIGTERM});
  // Processes that are no fakes are not the report's business.
  EXPECT_TRUE(r.SignalsOf("sleep").empty());
}

TEST(DeviceRecordTest, SystemLogMessagesTakeTheirPlaceAmongTheCommands) {
  QV_DEVSIM_REQUIRE();
  Device dev;
  RunResult run = dev.Shell(
      "mount -o remount,compr=none /; logger -p user.err -t upgrader 'Unable to open mem: No such file'; "
      "sleep 0.05; umount /tmp/ramdisk/");
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  std::vector<std::string> timeline;
  for (const std::string& line : run.report.timeline) {
    if (line.rfind("start ", 0) != 0) timeline.push_back(line);
  }
  EXPECT_EQ(timeline, (std::vector<std::string>{"command mount -o remount,compr=none /",
                                                "syslog 3 Unable to open mem: No such file",
                                                "command umount /tmp/ramdisk/"}));
  ASSERT_EQ(run.report.syslog.size(), 1u);
  EXPECT_EQ(run.report.syslog[0].ident, "upgrader");
}

TEST(DeviceHardwareTest, KernelSysfsAndDeviceFilesShowWhatWasGiven) {
  QV_DEVSIM_REQUIRE();
  Device dev;
  const std::string mtd = dev.ScratchDir() + "/mtd3.img";
  { std::ofstream(mtd) << std::string(4096, '\xff'); }
  dev.Kernel("Linux version 2.6.35.3-00227-geccd148 (builder@host) #1 PREEMPT")
      .Sysfs("/sys/class/mtd/mtd3/name", "nvram\n")
      .Sysfs("/sys/bus/i2c/devices/0-0068/flags", "0x44\n")
      .DevFile("/dev/mtd3", mtd);
  RunResult run = dev.Shell(
      "cat /proc/version /sys/class/mtd/mtd3/name /sys/bus/i2c/devices/0-0068/flags; "
      "test $(stat -c %s /dev/mem) -ge $((0x80056100)) && echo mem-ok; "
      "printf devsim | dd of=/dev/mtd3 conv=notrunc 2>/dev/null; ls /sys/class/mtd");
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  EXPECT_EQ(
      Lines(run.output),
      (std::vector<std::string>{"Linux version 2.6.35.3-00227-geccd148 (builder@host) #1 PREEMPT",
                                "nvram", "0x44", "mem-ok", "mtd3"}));
  std::ifstream in(mtd, std::ios::binary);
  std::string head(6, '\0');
  in.read(head.data(), 6);
  EXPECT_EQ(head, "devsim");
}

TEST(DeviceBusyboxTest, ShellAndToolsAreBusyboxAppletsAndStubsStillWin) {
  QV_DEVSIM_REQUIRE();
  if (access("/bin/busybox", X_OK) != 0) QV_SKIP_WITHOUT_DEVICE("busybox-static is not installed");
  Device dev;
  dev.Busybox();
  // /bin/sh is what system() runs, whatever PATH says. GNU find knows
  // -printf, BusyBox's does not; BusyBox's shell would run its own mount.
  RunResult run = dev.Run({"/bin/sh", "-c",
                           "sh --help 2>&1 | head -n 1 | cut -d' ' -f1; "
                           "find /etc -maxdepth 0 -printf x 2>/dev/null || echo narrow-find; "
                           "find /etc -maxdepth 0 -name etc | xargs echo; "
                           "mount -o remount,compr=zlib /; umount /tmp/ramdisk/"});
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  EXPECT_EQ(Lines(run.output), (std::vector<std::string>{"BusyBox", "narrow-find", "/etc"}));
  EXPECT_EQ(run.report.CommandLines(),
            (std::vector<std::string>{"mount -o remount,compr=zlib /", "umount /tmp/ramdisk/"}));
}

}  // namespace
}  // namespace qv::devsim::testing
