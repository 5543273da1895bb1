// The staged clean-up on a simulated device: real files at the fixed paths,
// an exact free-space figure at boot, the driver program running one
// operation per invocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "tests/support/device_required.h"
#include "tests/support/device_script.h"
#include "tools/devsim/testing/devsim.h"
#include "utils/upgrade_log.h"

namespace {

using qv::devsim::testing::Device;
using qv::testing::DeviceProgram;
using qv::testing::DeviceRun;
using qv::testing::RunScript;

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

const std::string kRunningKernel =
    "Linux version 2.6.35.3-00227-geccd148 (builder@buildhost) (gcc version 4.4.4 (4.4.4_09.06.2010) ) "
    "#1 PREEMPT Thu Mar 1 12:00:00 UTC 2018\n";

const std::vector<std::string> kModuleDirectories = {
    "/lib/modules/2.6.35.3",
    "/lib/modules/2.6.35.3-00108-g29117d2",
    "/lib/modules/2.6.35.3-00131-gbe8c2d2",
    "/lib/modules/2.6.35.3-00225-gcb58267",
    "/lib/modules/2.6.35.3-00227-geccd148",
};

std::string Driver() { return DeviceProgram(CLEANUP_DRIVER); }

// Data that no layer below stores as holes, so a file of it takes its size
// in flash blocks.
std::string Bytes(size_t size) {
  std::string data(size, 'x');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 97) % 26);
  return data;
}

// Bytes that `texts` take in the upgrade log as records written now.
size_t RecordBytes(const std::vector<std::string>& texts) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const size_t stamp = qv::upgrader::utils::FormatUpgradeLogStamp(local).size();
  size_t bytes = 0;
  for (const std::string& text : texts) bytes += stamp + text.size() + 1;
  return bytes;
}

// An earlier runs' log: `lines` lines (no record stamps) of `bytes` in all.
std::string OldLog(size_t bytes, size_t lines) {
  const size_t length = bytes / lines;
  std::string text;
  for (size_t i = 0; i + 1 < lines; ++i) text += std::string(length - 1, 'o') + "\n";
  return text + std::string(bytes - text.size() - 1, 'o') + "\n";
}

// The directory that holds the kernels' module directories in the image.
// On a host with a merged /usr, /lib is a link that the device inherits;
// a /lib directory in the image would hide the host's libraries.
std::string ImageModulesDir() {
  struct stat st {};
  return lstat("/lib", &st) == 0 && S_ISLNK(st.st_mode) ? "/usr/lib/modules" : "/lib/modules";
}

void AddModuleDirectories(Device& device) {
  for (const std::string& dir : kModuleDirectories) {
    device.File(ImageModulesDir() + dir.substr(std::string("/lib/modules").size()) + "/modules.dep",
                "deps");
  }
}

// Replaces the number of every "FreeSpace: N" line with '#', for sequences
// in which the figure after a removal cannot be known to the byte.
std::vector<std::string> MaskFigures(std::vector<std::string> records) {
  for (std::string& r : records) {
    if (r.rfind("FreeSpace: ", 0) != 0) continue;
    const size_t end = r.find('\n');
    r = "FreeSpace: #" + (end == std::string::npos ? std::string() : r.substr(end));
  }
  return records;
}

// The figure that `record` ("FreeSpace: N" with anything after) carries.
uint64_t FigureOf(const std::string& record) {
  return std::stoull(record.substr(std::string("FreeSpace: ").size()));
}

class CleanupDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { QV_DEVSIM_REQUIRE(); }
  Device device_;
};

// The stages' shell commands, with the host's tools and with the BusyBox
// applets that the router's shell provides.
class CleanupStagesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    QV_DEVSIM_REQUIRE();
    device_.Busybox(GetParam());
  }
  Device device_;
};

INSTANTIATE_TEST_SUITE_P(Shells, CleanupStagesTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& paramInfo) {
                           return paramInfo.param ? "BusyBox" : "HostTools";
                         });

TEST_P(CleanupStagesTest, StopsAfterOversizedLogsWhenThatIsEnough) {
  // The upgrade log holds one byte over its limit once the clean-up's first
  // records are in it.
  const size_t opening = RecordBytes({"Beginning file system cleanup", "FreeSpace: 4194304",
                                      "Required free space: 8388608",
                                      "Clearing sys.log because too large. Size: 10000001"});
  device_.File("/var/log/sys.log", Bytes(10000001))
      .File("/var/log/messages", Bytes(10000000))
      .File("/web/config/ifaces-dmz.asp", "page")
      .RamFile("/tmp/upgrade_log", OldLog(500001 - opening, 3000))
      .FreeSpace(4 * MiB);
  const DeviceRun run =
      RunScript(device_, Driver() + " perform 8388608",
                {"/var/log/sys.log", "/var/log/messages", "/web/config/ifaces-dmz.asp"});
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  ASSERT_EQ(run.records.size(), 7u) << run.errors;

  // The first sync may still allocate a few extent blocks for the image's
  // large files, so the opening figure can lie a little below the one set.
  const uint64_t atStart = FigureOf(run.records[1]);
  EXPECT_LE(atStart, 4 * MiB);
  EXPECT_GE(atStart, 4 * MiB - 16 * KiB);
  const uint64_t figure = FigureOf(run.records[6]);
  EXPECT_GE(figure, 8388608u);
  EXPECT_EQ(run.output, (std::vector<std::string>{"result=1 enough=1 free=" +
                                                  std::to_string(figure) + " required=8388608"}));
  EXPECT_EQ(run.records,
            (std::vector<std::string>{
                "Beginning file system cleanup",
                "FreeSpace: " + std::to_string(atStart),
                "Required free space: 8388608",
                "Clearing sys.log because too large. Size: 10000001",
                "Clearing upgrade_log because too large. Size: 500001",
                "Enough space existed without needing to clear anymore files besides logs",
                "FreeSpace: " + std::to_string(figure) + "\nRequired: 8388608",
            }));
  // The upgrade log was cut to its last 2000 lines after its own record:
  // 1995 old lines and the five records up to that one.
  EXPECT_EQ(run.linesBeforeFirstRecord, 1995u);
  EXPECT_EQ(run.paths.at("/var/log/sys.log"), "file 0");
  EXPECT_EQ(run.paths.at("/var/log/messages"), "file 10000000");
  EXPECT_EQ(run.paths.at("/web/config/ifaces-dmz.asp"), "file 4");
}

// The shortened log's fixed name in world-writable /tmp may hold anything
// when the clean-up starts: a link out of /tmp (the shell's ">" would write
// through it), a FIFO (it would wait for ever), another user's file (whose
// owner could rewrite it before the rename), a directory. Each is removed
// first: the log is cut all the same and nothing outside /tmp changes.
TEST_P(CleanupStagesTest, CutsTheUpgradeLogPastWhatOthersPutAtItsScratchName) {
  const char* const plants[] = {
      "ln -s /etc/victim /tmp/upgrade_log.tmp",
      "mkfifo /tmp/upgrade_log.tmp",
      "echo planted > /tmp/upgrade_log.tmp && chown 1000:1000 /tmp/upgrade_log.tmp",
      "mkdir /tmp/upgrade_log.tmp && ln -s /etc /tmp/upgrade_log.tmp/etc",
  };
  for (const char* plant : plants) {
    SCOPED_TRACE(plant);
    Device device;
    device.Busybox(GetParam()).Timeout(60);
    const size_t opening = RecordBytes(
        {"Beginning file system cleanup", "FreeSpace: 4194304", "Required free space: 8388608"});
    device.File("/etc/victim", "victim\n", 0600)
        .RamFile("/tmp/upgrade_log", OldLog(500001 - opening, 3000))
        .FreeSpace(4 * MiB);
    const DeviceRun run =
        RunScript(device, std::string(plant) + " && " + Driver() + " perform 8388608",
                  {"/etc/victim", "/tmp/upgrade_log.tmp"});
    ASSERT_EQ(run.exitStatus, 0) << run.errors;
    ASSERT_GE(run.records.size(), 4u) << run.errors;
    EXPECT_EQ(run.records[3], "Clearing upgrade_log because too large. Size: 500001");
    // Cut to its last 2000 lines: old ones and the four records so far.
    EXPECT_EQ(run.linesBeforeFirstRecord, 1996u);
    EXPECT_EQ(run.paths.at("/tmp/upgrade_log.tmp"), "absent");
    EXPECT_EQ(run.paths.at("/etc/victim"), "file 7");
    std::string victim;
    EXPECT_TRUE(device.ReadFile("/etc/victim", victim));
    EXPECT_EQ(victim, "victim\n");
  }
}

TEST_P(CleanupStagesTest, RunsEveryStageWhenSpaceNeverSuffices) {
  // The upgrade log holds exactly its limit once the first records are in it.
  const size_t opening = RecordBytes({"Beginning file system cleanup", "FreeSpace: 2097152",
                                      "Required free space: 4000000000",
                                      "Clearing messages because too large. Size: 10000001"});
  AddModuleDirectories(device_);
  device_.Kernel(kRunningKernel)
      .File("/var/log/sys.log", Bytes(10000000))
      .File("/var/log/messages", Bytes(10000001))
      .RamFile("/tmp/upgrade_log", OldLog(500000 - opening, 3000))
      .RamFile("/tmp/fs-validator", "validator")
      .File("/etc/ipsec.d/examples/l2tp.conf", "conf")
      .File("/share/doc/README", "doc")
      .File("/web/config/ifaces-dmz.asp", "page")
      .File("/web/config/ifaces-lan.asp", "page")
      .File("/web/status/ifaces-wls.asp", "page")
      .File("/usr/etc/zebra.conf.sample", "sample")
      .File("/usr/sbin/ip6tables-restore", "program")
      .File("/usr/share/glib-2.0/schemas/gschemas.compiled", "schemas")
      .File("/usr/sbin/bgpd", "program")
      .File("/usr/bin/rsync", "program")
      .File("/usr/lib/libqmi-glib.so.5.2.0", "new")
      .File("/usr/lib/libqmi-glib.so.1.3.0", "old")
      .Symlink("/usr/lib/libqmi-glib.so.1", "libqmi-glib.so.1.3.0")
      .File("/usr/lib/libgio-2.0.so.0.3200.4", "old, successor absent")
      .File("/usr/lib/libglib-2.0.so.0.3600.4", "new")
      .File("/usr/lib/libglib-2.0.so.0.3200.4", "old")
      .File("/var/log/sys.log.2.gz", "archive")
      .File("/var/log/messages.1.gz", "archive")
      .File("/home/logs/log-00007.txt.gz", "archive")
      .FreeSpace(2 * MiB);

  std::vector<std::string> inspect = {"/var/log/sys.log",
                                      "/var/log/messages",
                                      "/tmp/fs-validator",
                                      "/etc/ipsec.d/examples",
                                      "/share/doc",
                                      "/web/config/ifaces-dmz.asp",
                                      "/web/config/ifaces-lan.asp",
                                      "/web/status/ifaces-wls.asp",
                                      "/usr/etc/zebra.conf.sample",
                                      "/usr/sbin/ip6tables-restore",
                                      "/usr/share/glib-2.0",
                                      "/usr/sbin/bgpd",
                                      "/usr/bin/rsync",
                                      "/usr/lib/libqmi-glib.so.1",
                                      "/usr/lib/libqmi-glib.so.1.3.0",
                                      "/usr/lib/libgio-2.0.so.0.3200.4",
                                      "/usr/lib/libglib-2.0.so.0.3200.4",
                                      "/var/log/sys.log.2.gz",
                                      "/var/log/messages.1.gz",
                                      "/home/logs/log-00007.txt.gz"};
  inspect.insert(inspect.end(), kModuleDirectories.begin(), kModuleDirectories.end());
  const DeviceRun run = RunScript(device_, Driver() + " perform 4000000000", inspect);
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  ASSERT_EQ(run.output.size(), 1u) << run.errors;
  EXPECT_EQ(run.output[0].rfind("result=1 enough=0 free=", 0), 0u) << run.output[0];

  EXPECT_EQ(MaskFigures(run.records), (std::vector<std::string>{
                                          "Beginning file system cleanup",
                                          "FreeSpace: #",
                                          "Required free space: 4000000000",
                                          "Clearing messages because too large. Size: 10000001",
                                          "FreeSpace: #",
                                          "Clearing unused static files",
                                          "FreeSpace: #",
                                          "Clearing unused kernel modules",
                                          "FreeSpace: #",
                                          "Clearing logs files",
                                          "FreeSpace: #",
                                          "Clearing extra files",
                                          "FreeSpace: #",
                                          "FreeSpace: #",
                                      }));
  // An upgrade log of exactly the limit is not cut.
  EXPECT_EQ(run.linesBeforeFirstRecord, 3000u);

  const std::map<std::string, std::string> expected = {
      // emptied in place by the last stage
      {"/var/log/sys.log", "file 0"},
      {"/var/log/messages", "file 0"},
      // static files
      {"/tmp/fs-validator", "absent"},
      {"/etc/ipsec.d/examples", "absent"},
      {"/share/doc", "absent"},
      {"/web/config/ifaces-dmz.asp", "absent"},
      {"/web/config/ifaces-lan.asp", "file 4"},
      {"/web/status/ifaces-wls.asp", "absent"},
      {"/usr/etc/zebra.conf.sample", "absent"},
      {"/usr/sbin/ip6tables-restore", "absent"},
      // the running kernel keeps its modules
      {"/lib/modules/2.6.35.3", "absent"},
      {"/lib/modules/2.6.35.3-00108-g29117d2", "absent"},
      {"/lib/modules/2.6.35.3-00131-gbe8c2d2", "absent"},
      {"/lib/modules/2.6.35.3-00225-gcb58267", "absent"},
      {"/lib/modules/2.6.35.3-00227-geccd148", "dir"},
      // every log archive
      {"/var/log/sys.log.2.gz", "absent"},
      {"/var/log/messages.1.gz", "absent"},
      {"/home/logs/log-00007.txt.gz", "absent"},
      // extra files; an old library goes only beside its successor
      {"/usr/share/glib-2.0", "absent"},
      {"/usr/sbin/bgpd", "absent"},
      {"/usr/bin/rsync", "absent"},
      {"/usr/lib/libqmi-glib.so.1", "absent"},
      {"/usr/lib/libqmi-glib.so.1.3.0", "absent"},
      {"/usr/lib/libgio-2.0.so.0.3200.4", "file 21"},
      {"/usr/lib/libglib-2.0.so.0.3200.4", "absent"},
  };
  EXPECT_EQ(run.paths, expected);
}

TEST_F(CleanupDeviceTest, StopsAfterTheArchiveThatBringsEnoughAndMeasuresAfterEach) {
  // Three families with gaps, 100 KiB each. Enough needs five removals, with
  // room for the few blocks the earlier stages' removals take on the flash.
  const std::vector<std::string> archives = {
      "/home/logs/log-00000.txt.gz", "/home/logs/log-00002.txt.gz", "/home/logs/log-00005.txt.gz",
      "/var/log/messages.5.gz",      "/var/log/messages.3.gz",      "/var/log/messages.1.gz",
      "/var/log/sys.log.50.gz",      "/var/log/sys.log.2.gz"};
  for (const std::string& path : archives) device_.File(path, Bytes(100 * KiB));
  device_.FreeSpace(2 * MiB);
  const uint64_t required = 2 * MiB + 450 * KiB;

  const DeviceRun run =
      RunScript(device_, Driver() + " perform " + std::to_string(required), archives);
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  ASSERT_GE(run.records.size(), 3u) << run.errors;
  EXPECT_EQ(run.records[run.records.size() - 3], "Clearing logs files");
  EXPECT_EQ(run.records[run.records.size() - 2], "Enough space created after clearing old log");

  std::map<std::string, std::string> expected;
  for (size_t i = 0; i < archives.size(); ++i) {
    expected[archives[i]] = i < 5 ? "absent" : "file 102400";
  }
  EXPECT_EQ(run.paths, expected);
}

TEST_F(CleanupDeviceTest, GivesUpArchivesInTheOrderOfSacrificeMeasuringAfterEach) {
  // Gaps, names that do not count (a directory, an index out of range) and a
  // link in every family; the stage must take them in the order that probing
  // each family from its start after every removal gives.
  device_.File("/home/logs/log-00000.txt.gz", "h0")
      .Directory("/home/logs/log-00001.txt.gz")
      .File("/home/keep.gz", "link target")
      .Symlink("/home/logs/log-00002.txt.gz", "/home/keep.gz")
      .File("/home/logs/log-09999.txt.gz", "h9999")
      .File("/home/logs/log-10000.txt.gz", "out of range")
      .File("/var/log/messages.50.gz", "m50")
      .Directory("/var/log/messages.7.gz")
      .File("/var/log/messages.3.gz", "m3")
      .File("/var/log/sys.log.51.gz", "out of range")
      .File("/var/log/sys.log.49.gz", "s49")
      .File("/var/log/sys.log.1.gz", "s1")
      .FreeSpace(2 * MiB);
  const DeviceRun run = RunScript(device_, Driver() + " trace 4000000000",
                                  {"/home/keep.gz", "/home/logs/log-10000.txt.gz",
                                   "/var/log/messages.7.gz", "/var/log/sys.log.51.gz"});
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  ASSERT_FALSE(run.output.empty()) << run.errors;
  EXPECT_EQ(run.output.back().rfind("result=1 enough=0", 0), 0u) << run.output.back();

  const auto isArchive = [](const std::string& line) {
    return line.rfind("@unlink /home/logs/", 0) == 0 ||
           (line.rfind("@unlink /var/log/", 0) == 0 && line.size() > 3 &&
            line.compare(line.size() - 3, 3, ".gz") == 0);
  };
  std::vector<std::string> removed;
  bool measuredSinceRemoval = true;
  for (const std::string& line : run.output) {
    if (line == "@sync") {
      measuredSinceRemoval = true;
    } else if (isArchive(line)) {
      EXPECT_TRUE(measuredSinceRemoval) << "no measurement before " << line;
      measuredSinceRemoval = false;
      removed.push_back(line.substr(std::string("@unlink ").size()));
    }
  }
  EXPECT_TRUE(measuredSinceRemoval);
  EXPECT_EQ(removed,
            (std::vector<std::string>{"/home/logs/log-00000.txt.gz", "/home/logs/log-00002.txt.gz",
                                      "/home/logs/log-09999.txt.gz", "/var/log/messages.50.gz",
                                      "/var/log/messages.3.gz", "/var/log/sys.log.49.gz",
                                      "/var/log/sys.log.1.gz"}));
  const std::map<std::string, std::string> expected = {
      {"/home/keep.gz", "file 11"},
      {"/home/logs/log-10000.txt.gz", "file 12"},
      {"/var/log/messages.7.gz", "dir"},
      {"/var/log/sys.log.51.gz", "file 12"},
  };
  EXPECT_EQ(run.paths, expected);
}

TEST_F(CleanupDeviceTest, ArchiveThatCannotBeRemovedEndsTheArchiveStage) {
  struct Case {
    const char* name;
    const char* archive;
    const char* prepare;  // makes the pass over `archive` remove nothing
  };
  const Case cases[] = {
      {"time at the epoch", "/home/logs/log-00003.txt.gz",
       "touch -d @0 /home/logs/log-00003.txt.gz"},
      {"unlink refused", "/var/log/messages.4.gz", "chattr +i /var/log/messages.4.gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device device;
    device.File(c.archive, "stuck")
        .File("/var/log/sys.log.1.gz", "next family")
        .FreeSpace(2 * MiB)
        .Timeout(60);
    const DeviceRun run =
        RunScript(device, std::string(c.prepare) + "\n" + Driver() + " perform 4000000000",
                  {c.archive, "/var/log/sys.log.1.gz"});
    ASSERT_EQ(run.exitStatus, 0) << run.errors;
    EXPECT_EQ(run.output.at(0).rfind("result=1 enough=0", 0), 0u);
    const std::vector<std::string> records = MaskFigures(run.records);
    const std::vector<std::string> tail(records.end() - std::min<size_t>(records.size(), 6),
                                        records.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{
                  "Clearing logs files",
                  std::string("Unable to remove log archive, ending log cleanup: ") + c.archive,
                  "FreeSpace: #",
                  "Clearing extra files",
                  "FreeSpace: #",
                  "FreeSpace: #",
              }));
    EXPECT_EQ(run.paths.at(c.archive), "file 5");
    EXPECT_EQ(run.paths.at("/var/log/sys.log.1.gz"), "file 11");
  }
}

TEST_F(CleanupDeviceTest, KeepsEveryKernelsModulesWhenProcVersionCannotBeOpened) {
  AddModuleDirectories(device_);
  device_.FreeSpace(2 * MiB);
  // Root opens any file; without the permission-override capabilities it
  // cannot open a file of mode 000 laid over /proc/version.
  const std::string script =
      "touch /tmp/unreadable && chmod 000 /tmp/unreadable &&\n"
      "/usr/bin/mount --bind /tmp/unreadable /proc/version &&\n"
      "setpriv --inh-caps=-dac_override,-dac_read_search "
      "--bounding-set=-dac_override,-dac_read_search " +
      Driver() + " perform 4000000000";
  const DeviceRun run = RunScript(device_, script, kModuleDirectories);
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  const std::vector<std::string> records = MaskFigures(run.records);
  const auto announced =
      std::find(records.begin(), records.end(), "Clearing unused kernel modules");
  ASSERT_NE(announced, records.end()) << run.errors;
  std::vector<std::string> expected(5, "Unable to open /proc/version");
  expected.push_back("FreeSpace: #");
  EXPECT_EQ(std::vector<std::string>(announced + 1, std::min(announced + 7, records.end())),
            expected);
  for (const std::string& dir : kModuleDirectories) EXPECT_EQ(run.paths.at(dir), "dir") << dir;
}

TEST_F(CleanupDeviceTest, ReadsTheKernelTextFromProcVersion) {
  device_.Kernel("Linux version 2.6.35.3 (builder@buildhost) (gcc version 4.4.4) #1 PREEMPT\n");
  const std::string driver = Driver();
  const std::string script =
      driver + " kernel '2.6.35.3 ('\n" + driver + " kernel 2.6.35.3-00108-g29117d2\n" +
      // An empty read: nothing to match against.
      "/usr/bin/mount --bind /dev/null /proc/version && " + driver + " kernel ''\n";
  const DeviceRun run = RunScript(device_, script);
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  EXPECT_EQ(run.output, (std::vector<std::string>{"result=1 matches=1", "result=1 matches=0",
                                                  "result=0 matches=0"}));
  EXPECT_EQ(run.records, (std::vector<std::string>{"Unsuccessful read from /proc/version"}));
}

TEST_F(CleanupDeviceTest, FindsAndUnlinksTheEarliestArchiveOfEachFamily) {
  device_.File("/var/log/sys.log.3.gz", "3")
      .File("/var/log/sys.log.50.gz", "50")
      .File("/var/log/sys.log.51.gz", "beyond the range")
      .File("/var/log/sys.log.0.gz", "below the range")
      .File("/var/log/sys.log.49", "no .gz ending")
      .Directory("/var/log/messages.7.gz")
      .File("/var/log/messages.2.gz", "2")
      .File("/home/logs/log-42.txt.gz", "not zero-padded")
      .File("/home/logs/log-10000.txt.gz", "beyond the range")
      .File("/home/keep.gz", "target")
      .Symlink("/home/logs/log-00042.txt.gz", "/home/keep.gz");
  const std::string driver = Driver();
  const std::string script =
      "touch -d @1000 /var/log/sys.log.50.gz && touch -d @2000 /var/log/sys.log.3.gz &&\n"
      "touch -d @3000 /home/keep.gz && touch -d @4000 /var/log/messages.2.gz || exit 9\n" +
      driver + " find syslog\n" + driver + " unlink syslog\n" + driver + " find syslog\n" + driver +
      " unlink syslog\n" + driver + " find syslog\n" + driver + " unlink syslog\n" + driver +
      " find messages\n" + driver + " find home\n" + driver + " unlink home\n" + driver +
      " find home\n";
  const std::vector<std::string> inspect = {
      "/var/log/sys.log.3.gz",  "/var/log/sys.log.50.gz",     "/var/log/sys.log.51.gz",
      "/var/log/sys.log.0.gz",  "/var/log/sys.log.49",        "/var/log/messages.7.gz",
      "/var/log/messages.2.gz", "/home/logs/log-42.txt.gz",   "/home/logs/log-10000.txt.gz",
      "/home/keep.gz",          "/home/logs/log-00042.txt.gz"};
  const DeviceRun run = RunScript(device_, script, inspect);
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  EXPECT_EQ(run.output, (std::vector<std::string>{
                            "result=1 time=1000",  // index 50 before index 3
                            "result=1",
                            "result=1 time=2000",
                            "result=1",
                            "result=0 time=-1",  // none left: the time is untouched
                            "result=0",
                            "result=1 time=4000",  // a directory does not count
                            "result=1 time=3000",  // the link's target's time
                            "result=1",
                            "result=0 time=-1",
                        }));
  EXPECT_TRUE(run.records.empty());
  const std::map<std::string, std::string> expected = {
      {"/var/log/sys.log.3.gz", "absent"},
      {"/var/log/sys.log.50.gz", "absent"},
      {"/var/log/sys.log.51.gz", "file 16"},
      {"/var/log/sys.log.0.gz", "file 15"},
      {"/var/log/sys.log.49", "file 13"},
      {"/var/log/messages.7.gz", "dir"},
      {"/var/log/messages.2.gz", "file 1"},
      {"/home/logs/log-42.txt.gz", "file 15"},
      {"/home/logs/log-10000.txt.gz", "file 16"},
      {"/home/keep.gz", "file 6"},  // the link goes, its target stays
      {"/home/logs/log-00042.txt.gz", "absent"},
  };
  EXPECT_EQ(run.paths, expected);
}

TEST_F(CleanupDeviceTest, CleanupIsNeededOnlyBelowTheRequiredAmount) {
  device_.FreeSpace(3 * MiB);
  const std::string driver = Driver();
  const DeviceRun run = RunScript(device_, driver + " require 3145728\n" + driver +
                                               " require 3145729\n" + driver + " require 0\n");
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  EXPECT_EQ(run.output, (std::vector<std::string>{
                            "result=1 needed=0 free=3145728 required=3145728",
                            "result=1 needed=1 free=3145728 required=3145729",
                            "result=1 needed=0 free=3145728 required=0",
                        }));
  EXPECT_TRUE(run.records.empty());
}

TEST_F(CleanupDeviceTest, FourGiBOrMoreFreeIsMoreThanEveryLimit) {
  // 5 GiB free does not fit the 32-bit figure; it must not wrap to 1 GiB.
  device_.FlashSize(6ull << 30).FreeSpace(5ull << 30);
  const std::string driver = Driver();
  const DeviceRun run =
      RunScript(device_, driver + " require 4294967295\n" + driver + " perform 4294967295\n");
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  EXPECT_EQ(run.output, (std::vector<std::string>{
                            "result=1 needed=0 free=4294967295 required=4294967295",
                            "result=1 enough=1 free=4294967295 required=4294967295",
                        }));
}

}  // namespace
