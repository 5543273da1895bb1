// Service quiescing, auto-start parking, the stale-package purge, the
// companion programs and the clock repair's device side, each run inside the
// simulated device: they kill daemons by name and rename and remove files
// under /sbin, /usr/sbin and /tmp.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/device_required.h"
#include "tests/support/local_user.h"
#include "tests/support/upgrade_log.h"
#include "tools/devsim/testing/devsim.h"

namespace {

namespace dt = qv::devsim::testing;
using Lines = std::vector<std::string>;

// A shell command line that runs the probe with `args` in the device.
std::string Probe(const std::vector<std::string>& args) {
  return dt::TargetCommandLine(SERVICES_PROBE, args);
}

Lines SplitLines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A wrapper that goes first on PATH, notes "<uptime> <tool> <args>" in
// /tmp/trace and runs the real tool: the device shows us the exact command
// texts, in order, with the pauses between them.
void TraceTool(dt::Device& dev, const std::string& tool) {
  dev.File("/opt/trace/" + tool,
           "#!/bin/sh\n"
           "read up rest < /proc/uptime\n"
           "printf '%s %s\\n' \"$up\" \"" +
               tool +
               " $*\" >> /tmp/trace\n"
               "PATH=${PATH#/opt/trace:} exec " +
               tool + " \"$@\"\n",
           0755);
}
constexpr char kWithTrace[] = "export PATH=/opt/trace:$PATH; ";
constexpr char kShowTrace[] = "; echo '--'; cat /tmp/trace";

struct Traced {
  Lines commands;
  std::vector<double> uptimes;
};

// Splits what follows the "--" line of the output into uptimes and commands.
Traced ParseTrace(const std::string& output) {
  Traced traced;
  Lines lines = SplitLines(output);
  bool inTrace = false;
  for (const std::string& line : lines) {
    if (line == "--") {
      inTrace = true;
      continue;
    }
    if (!inTrace) continue;
    auto blank = line.find(' ');
    traced.uptimes.push_back(std::atof(line.substr(0, blank).c_str()));
    traced.commands.push_back(blank == std::string::npos ? "" : line.substr(blank + 1));
  }
  return traced;
}

const Lines kDaemons = {"qv_monitor",   "rsyslogd",  "logrotate", "lldpd",       "snmpd",
                        "nvlogger",     "qvsshd",    "sshd",      "dnsmasq",     "pluto",
                        "openvpn",      "tcpdump",   "zebra",     "ripd",        "hostapd",
                        "inadyn",       "diald",     "pppd",      "vrrpd",       "l2tpd",
                        "pptp",         "msmtp",     "msp-telit", "msp-quectel", "msp-triductor",
                        "msp-broadcom", "msp-ublox", "msp-aztech"};

TEST(ServiceQuiescing, StopServicesKillsEachDaemonWithItsOwnCommandInOrder) {
  QV_DEVSIM_REQUIRE();
  dt::Device dev;
  dev.Daemons();
  TraceTool(dev, "pkill");
  dt::RunResult run = dev.Shell(kWithTrace + Probe({"stop"}) + kShowTrace);
  ASSERT_EQ(run.exitStatus, 0) << run.errors;

  Lines expected;
  for (const std::string& daemon : kDaemons) expected.push_back("pkill -9 " + daemon);
  EXPECT_EQ(ParseTrace(run.output).commands, expected);
  for (const std::string& daemon : kDaemons) {
    EXPECT_EQ(run.report.SignalsOf(daemon), std::vector<int>{SIGKILL}) << daemon;
    EXPECT_FALSE(run.report.ProcessAlive(daemon)) << daemon;
  }
  EXPECT_TRUE(run.report.SignalsOf("service-manager").empty());
}

TEST(ServiceQuiescing, HoldServiceManagerMarksStartUpPausesThenInterruptsTheManager) {
  QV_DEVSIM_REQUIRE();
  dt::Device dev;
  TraceTool(dev, "touch");
  TraceTool(dev, "pkill");
  dt::RunResult run =
      dev.Shell(std::string(kWithTrace) + Probe({"hold"}) +
                "; for f in /tmp/ramdisk/vek-wait-during-startup /tmp/vek-wait-during-startup; do"
                " [ -f $f ] && [ ! -s $f ] && echo \"empty $f\"; done" +
                kShowTrace);
  ASSERT_EQ(run.exitStatus, 0) << run.errors;

  EXPECT_NE(run.output.find("empty /tmp/ramdisk/vek-wait-during-startup\n"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("empty /tmp/vek-wait-during-startup\n"), std::string::npos);
  Traced traced = ParseTrace(run.output);
  ASSERT_EQ(traced.commands,
            (Lines{"touch /tmp/ramdisk/vek-wait-during-startup",
                   "touch /tmp/vek-wait-during-startup", "pkill -SIGINT service-manager"}));
  // The start-up scripts poll for the markers: each one is given a second.
  EXPECT_GE(traced.uptimes[1] - traced.uptimes[0], 0.95);
  EXPECT_GE(traced.uptimes[2] - traced.uptimes[1], 0.95);
  EXPECT_EQ(run.report.SignalsOf("service-manager"), std::vector<int>{SIGINT});
  EXPECT_TRUE(run.report.ProcessAlive("service-manager"));
}

// What others put at the markers' names (links that touch would follow and
// whose targets it would create, another user's file, a FIFO) is removed
// first: the markers end up as the driver's own empty files and nothing is
// created outside /tmp. A RAM disk that root did not mount is none: no
// marker is made in it, and it is left as it is.
TEST(ServiceQuiescing, MarkersAreNeverMadeThroughWhatOthersPutInTmp) {
  QV_DEVSIM_REQUIRE();
  const struct {
    std::string name;
    std::string plant;
    std::string ramdiskMarker;  // expected state of /tmp/ramdisk/vek-wait-during-startup
    Lines ramdisk;              // what the RAM disk's name holds afterwards, if not the mount
  } cases[] = {
      {"links at both markers",
       "ln -s /etc/made-by-touch /tmp/vek-wait-during-startup && "
       "ln -s /etc/made-by-touch-too /tmp/ramdisk/vek-wait-during-startup",
       "own",
       {}},
      {"another user's files and a FIFO",
       "echo planted > /tmp/vek-wait-during-startup && chown 1000:1000 /tmp/vek-wait-during-startup && "
       "mkfifo /tmp/ramdisk/vek-wait-during-startup",
       "own",
       {}},
      // The RAM disk is not mounted and a link to a directory stands at its
      // name: nothing is made through it.
      {"link at the RAM disk",
       "/usr/bin/umount /tmp/ramdisk && rmdir /tmp/ramdisk && ln -s /etc/outside /tmp/ramdisk",
       "missing",
       {"ramdisk link"}},
      // The RAM disk is not mounted and another user made a directory at its
      // name, with a link at the marker's name in it.
      {"another user's directory at the RAM disk",
       "/usr/bin/umount /tmp/ramdisk && rmdir /tmp/ramdisk && " +
           qv::testing::AsLocalUser(
               "mkdir /tmp/ramdisk && "
               "ln -s /etc/made-by-touch-too /tmp/ramdisk/vek-wait-during-startup"),
       "missing",
       {"ramdisk of uid 1000"}},
  };
  for (const bool busybox : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (busybox ? ", BusyBox" : ", host tools"));
      dt::Device dev;
      dev.Busybox(busybox).Directory("/etc/outside");
      const std::string state =
          "; for f in /tmp/vek-wait-during-startup /tmp/ramdisk/vek-wait-during-startup; do"
          " if [ -L $f ] || [ ! -e $f ]; then echo \"$f missing\";"
          " elif [ -f $f ] && [ ! -s $f ] && [ \"$(stat -c %u $f)\" = 0 ]; then echo \"$f own\";"
          " else echo \"$f other\"; fi; done; if [ -L /tmp/ramdisk ]; then echo 'ramdisk link';"
          " elif [ \"$(stat -c %u /tmp/ramdisk)\" = 1000 ]; then echo 'ramdisk of uid 1000'; fi";
      dt::RunResult run = dev.Shell(c.plant + " && " + Probe({"hold"}) + state);
      Lines expected = {"/tmp/vek-wait-during-startup own",
                        "/tmp/ramdisk/vek-wait-during-startup " + c.ramdiskMarker};
      expected.insert(expected.end(), c.ramdisk.begin(), c.ramdisk.end());
      EXPECT_EQ(SplitLines(run.output), expected) << run.errors;
      for (const char* outside : {"/etc/made-by-touch", "/etc/made-by-touch-too",
                                  "/etc/outside/vek-wait-during-startup"}) {
        EXPECT_FALSE(dev.Exists(outside)) << outside;
      }
    }
  }
}

// --- parking and restoring the auto-start binaries -------------------------

const Lines kParkPaths = {"/sbin/qv_monitor", "/sbin/qv_monitor.disabled",
                          "/usr/sbin/qvsshd", "/usr/sbin/qvsshd.disabled",
                          "/sbin/nvlogger",   "/sbin/nvlogger.disabled"};
using Files = std::map<std::string, std::string>;  // path -> content

struct ParkStep {
  const char* op;      // "disable" or "enable"
  const char* result;  // what the operation returned
  Files after;         // every one of kParkPaths not named here is absent
};

struct ParkCase {
  const char* name;
  Files image;
  std::vector<ParkStep> steps;  // each on its own boot of the same flash
};

TEST(AutoStartBinaries, ParkAndRestoreAcrossInterruptedRuns) {
  QV_DEVSIM_REQUIRE();
  const Files installed = {
      {"/sbin/qv_monitor", "monitor"}, {"/usr/sbin/qvsshd", "sshd"}, {"/sbin/nvlogger", "logger"}};
  const Files parked = {{"/sbin/qv_monitor.disabled", "monitor"},
                        {"/usr/sbin/qvsshd.disabled", "sshd"},
                        {"/sbin/nvlogger.disabled", "logger"}};
  const ParkCase cases[] = {
      {"a normal run", installed, {{"disable", "true", parked}, {"enable", "true", installed}}},
      {"a run after one that never restored them",
       parked,
       {{"disable", "false", parked}, {"enable", "true", installed}}},
      {"a binary in place beside a stale parked copy",
       {{"/sbin/qv_monitor", "new"},
        {"/sbin/qv_monitor.disabled", "old"},
        {"/usr/sbin/qvsshd.disabled", "sshd"},
        {"/sbin/nvlogger.disabled", "logger"}},
       {{"enable",
         "true",
         {{"/sbin/qv_monitor", "new"},
          {"/usr/sbin/qvsshd", "sshd"},
          {"/sbin/nvlogger", "logger"}}}}},
      {"a missing binary stops the parking and fails the restoring",
       {{"/sbin/qv_monitor", "monitor"}, {"/sbin/nvlogger", "logger"}},
       {{"disable",
         "false",
         {{"/sbin/qv_monitor.disabled", "monitor"}, {"/sbin/nvlogger", "logger"}}},
        {"enable", "false", {{"/sbin/qv_monitor", "monitor"}, {"/sbin/nvlogger", "logger"}}}}},
      {"after a failed restore, missing binaries stay parked, stale copies still go",
       {{"/usr/sbin/qvsshd.disabled", "sshd"},
        {"/sbin/nvlogger", "logger"},
        {"/sbin/nvlogger.disabled", "stale"}},
       {{"enable",
         "false",
         {{"/usr/sbin/qvsshd.disabled", "sshd"}, {"/sbin/nvlogger", "logger"}}}}},
  };
  for (const ParkCase& c : cases) {
    SCOPED_TRACE(c.name);
    dt::Device dev;
    for (const auto& [path, content] : c.image) dev.File(path, content, 0755);
    for (const ParkStep& step : c.steps) {
      SCOPED_TRACE(step.op);
      dt::RunResult run = dev.Run(dt::TargetCommand(SERVICES_PROBE, {step.op}));
      ASSERT_EQ(run.exitStatus, 0) << run.errors;
      EXPECT_EQ(run.output, std::string(step.result) + "\n");
      for (const std::string& path : kParkPaths) {
        std::string content;
        auto want = step.after.find(path);
        if (want == step.after.end()) {
          EXPECT_FALSE(dev.Exists(path)) << path;
        } else {
          EXPECT_TRUE(dev.ReadFile(path, content)) << path;
          EXPECT_EQ(content, want->second) << path;
        }
      }
    }
  }
}

// --- the stale-package purge -------------------------------------------------

// Lists the names directly in /tmp, each followed by a unit separator, so
// that names holding blanks or line feeds come back whole.
constexpr char kListTmp[] =
    "; cd /tmp && for f in * .[!.]*; do"
    " if [ -e \"$f\" ] || [ -L \"$f\" ]; then printf '%s\\037' \"$f\"; fi; done";

std::set<std::string> SplitNames(const std::string& text) {
  std::set<std::string> names;
  std::string name;
  for (char c : text) {
    if (c == '\037') {
      names.insert(name);
      name.clear();
    } else {
      name += c;
    }
  }
  return names;
}

TEST(StalePackagePurge, HostileNamesRemoveTheirOwnEntryAndNothingElse) {
  QV_DEVSIM_REQUIRE();
  // Split at blanks, tabs or line feeds, as a pipe into xargs would split
  // them, these names give words that rm would take as options or as paths
  // relative to the caller's directory; quotes and backslashes would make
  // xargs stop early or join names.
  const Lines hostile = {"ud precious", "ud\nprecious", "ud\tprecious", "ud -r precious-dir",
                         "ud'quote",    "ud\"quote",    "ud\\"};
  const Lines removed = {"udold", "ud1699998999", "ud1700002000.bin", "ud17000", "udir", "udlink"};
  const std::set<std::string> kept = {"keep",      "ramdisk",          "upgrade_log",  "uxd",
                                      "ud1699999", "ud1700000123.bin", "ud1700001.tmp"};
  for (bool busybox : {false, true}) {
    SCOPED_TRACE(busybox ? "busybox tools" : "host tools");
    dt::Device dev;
    dev.Busybox(busybox);
    dev.File("/data/precious", "keep me\n").File("/data/precious-dir/file", "keep me too\n");
    dev.File("/etc/precious", "keep me\n");
    std::string setUp =
        "cd /tmp && mkdir keep udir udir/sub && : > keep/udinner && : > udir/sub/f"
        " && ln -s /etc/precious udlink";
    for (const std::string& name : hostile) setUp += " && : > " + dt::ShellQuote(name);
    for (const std::string& name : removed) {
      if (name != "udir" && name != "udlink") setUp += " && : > " + dt::ShellQuote(name);
    }
    for (const std::string& name : kept) {
      if (name != "keep" && name != "ramdisk") setUp += " && : > " + dt::ShellQuote(name);
    }
    // The purge runs from the directory that the hostile words name.
    dt::RunResult run =
        dev.Shell(setUp + " && cd /data && " + Probe({"purge", "1700000500"}) +
                  "; [ -f /tmp/keep/udinner ] && printf 'inner kept\\037'" + kListTmp);
    ASSERT_EQ(run.exitStatus, 0) << run.errors;

    std::set<std::string> expected = kept;
    expected.insert("inner kept");
    EXPECT_EQ(SplitNames(run.output), expected);
    for (const char* path : {"/data/precious", "/data/precious-dir/file", "/etc/precious"}) {
      EXPECT_TRUE(dev.Exists(path)) << path;
    }
  }
}

// A stale entry that is a mount point, and a stale tree holding one, are
// other file systems: nothing on them is removed, and the tree keeps only
// the directories that hold the mount.
TEST(StalePackagePurge, LeavesOtherFileSystemsAlone) {
  QV_DEVSIM_REQUIRE();
  dt::Device dev;
  dt::RunResult run = dev.Shell(
      "mkdir -p /tmp/udmounted /tmp/udtree/sub/mounted /tmp/udtree/other && "
      "/usr/bin/mount -t tmpfs none /tmp/udmounted && : > /tmp/udmounted/kept && "
      "/usr/bin/mount -t tmpfs none /tmp/udtree/sub/mounted && : > /tmp/udtree/sub/mounted/kept && "
      ": > /tmp/udtree/sub/gone && : > /tmp/udtree/other/gone && : > /tmp/udtree/gone && " +
      Probe({"purge", "1700000500"}) + "; cd /tmp && find udmounted udtree | LC_ALL=C sort");
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  EXPECT_EQ(SplitLines(run.output), (Lines{"udmounted", "udmounted/kept", "udtree", "udtree/sub",
                                           "udtree/sub/mounted", "udtree/sub/mounted/kept"}))
      << run.errors;
}

// Older BusyBox builds of find know "-exec ... ;" only and refuse "{} +".
// The purge runs no find any more, but must still remove what is stale with
// such a find first on PATH: a stand-in refuses "+" as it does and hands
// everything else to BusyBox's.
TEST(StalePackagePurge, WorksWithAFindThatKnowsNoExecPlus) {
  QV_DEVSIM_REQUIRE();
  dt::Device dev;
  dev.File("/opt/oldfind/find",
           "#!/bin/sh\n"
           "for arg; do\n"
           "  if [ \"$arg\" = + ]; then echo \"find: -exec CMD must end by ';'\" >&2; exit 1; fi\n"
           "done\n"
           "exec busybox find \"$@\"\n",
           0755);
  dt::RunResult run = dev.Shell(
      "cd /tmp && : > udold && : > 'ud -r x' && : > ud1700000123.bin && mkdir udir && : > keep"
      " && export PATH=/opt/oldfind:$PATH && cd / && " +
      Probe({"purge", "1700000500"}) + kListTmp);
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  EXPECT_EQ(SplitNames(run.output), (std::set<std::string>{"keep", "ramdisk", "ud1700000123.bin"}))
      << run.errors;
}

TEST(StalePackagePurge, KeepsPackagesOfThePresentAndTheNeighbouringThousandSeconds) {
  QV_DEVSIM_REQUIRE();
  struct Moment {
    const char* seconds;
    bool packageKept;
  };
  const Moment moments[] = {{"1699998999", false},
                            {"1699999000", true},
                            {"1700000123", true},
                            {"1700001999", true},
                            {"1700002000", false}};
  std::string script;
  for (const Moment& m : moments) {
    script += ": > /tmp/ud1700000123.bin; : > /tmp/udold; " + Probe({"purge", m.seconds}) +
              "; printf '%s %s %s\\n' " + m.seconds +
              " $([ -e /tmp/ud1700000123.bin ] && echo kept || echo removed)"
              " $([ -e /tmp/udold ] && echo kept || echo removed); ";
  }
  // The same with the device's clock: a package stored now is kept, one from
  // five blocks ago is stale.
  script += "now=$(date +%s); : > /tmp/ud$now.bin; : > /tmp/ud$((now / 1000 - 5))000.bin; " +
            Probe({"purge"}) + "; ls /tmp | grep -c '^ud'; [ -e /tmp/ud$now.bin ] && echo fresh";
  dt::Device dev;
  dt::RunResult run = dev.Shell(script);
  ASSERT_EQ(run.exitStatus, 0) << run.errors;

  Lines expected;
  for (const Moment& m : moments) {
    expected.push_back(std::string(m.seconds) + (m.packageKept ? " kept" : " removed") +
                       " removed");
  }
  expected.push_back("1");
  expected.push_back("fresh");
  EXPECT_EQ(SplitLines(run.output), expected);
}

// --- the companion programs --------------------------------------------------

TEST(CompanionPrograms, BothRunOnInTheBackgroundWithTheirCommandTexts) {
  QV_DEVSIM_REQUIRE();
  dt::Device dev;
  dev.Timeout(60);  // a companion started in the foreground would never return
  const std::string watchdog = "fake-watchdog -t 5 --pid-file '/tmp/a b'";
  const std::string led = "fake-led --pattern upgrade";
  dt::RunResult run = dev.Shell(
      Probe({"companions", watchdog, led}) +
      " && echo returned; for i in $(seq 50); do"
      " pgrep -x fake-watchdog >/dev/null && pgrep -x fake-led >/dev/null && break; sleep 0.1;"
      " done");
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  EXPECT_EQ(run.output, "returned\n");

  std::set<std::string> cmdlines;
  for (const dt::ProcessEntry& p : run.report.processes) cmdlines.insert(p.cmdline);
  EXPECT_EQ(cmdlines.count("fake-watchdog -t 5 --pid-file /tmp/a b"), 1u);
  EXPECT_EQ(cmdlines.count("fake-led --pattern upgrade"), 1u);
}

// --- the clock repair, Linux side --------------------------------------------

TEST(RtcRepairOnDevice, OpensTheBusOnlyWhenTheClockIsPresentAndLogsWhatFailed) {
  QV_DEVSIM_REQUIRE();
  struct Case {
    const char* name;
    bool attribute;
    bool busDevice;
    std::string log;
  };
  // This machine has no I2C bus: a plain file as /dev/i2c-0 opens but
  // refuses the slave request, as a bus without the chip's adapter would.
  const Case cases[] = {
      {"no clock", false, true, ""},
      {"clock but no bus device", true, false, "Unable to open I2C device to check RTC\n"},
      {"clock and a device that is no I2C bus", true, true, "Unable to Set I2C slave to RTC\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dt::Device dev;
    if (c.attribute) dev.Sysfs("/sys/bus/i2c/devices/0-0068/flags", "0x04\n");
    if (c.busDevice) {
      const std::string bus = dev.ScratchDir() + "/i2c-0";
      std::ofstream(bus) << '\0';
      dev.DevFile("/dev/i2c-0", bus);
    }
    dt::RunResult run = dev.Shell(Probe({"rtc"}) + "; cat /tmp/upgrade_log 2>/dev/null");
    std::string log;
    for (const std::string& text : qv::testing::UpgradeLogTexts(run.output)) log += text + "\n";
    EXPECT_EQ(log, c.log) << run.output << run.errors;
  }
}

}  // namespace
