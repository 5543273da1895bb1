// The compression attribute and the tree report on the simulated device's
// flash (ext4, which keeps the attribute), and a copy that runs out of flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/device_required.h"
#include "tests/support/device_script.h"
#include "tools/devsim/testing/devsim.h"

namespace {

using qv::devsim::testing::Device;
using qv::testing::DeviceProgram;
using qv::testing::DeviceRun;
using qv::testing::RunScript;

std::string Driver() { return DeviceProgram(FILESYSTEM_DRIVER); }

// Output lines of the form "flags=HEX" as numbers.
unsigned FlagsOf(const std::string& line) {
  EXPECT_EQ(line.rfind("flags=", 0), 0u) << line;
  return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 16));
}

class CompressionDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { QV_DEVSIM_REQUIRE(); }
  Device device_;
};

TEST_F(CompressionDeviceTest, SetsAndClearsOnlyTheCompressionBit) {
  const std::string d = Driver();
  // nodump stands for the file system's other bits, which must survive.
  const std::string script =
      "mkdir -p /data/dir && echo data > /data/file && chattr +d /data/file || exit 9\n" + d +
      " flags /data/file\n" + d + " check /data/file\n" + d + " modify /data/file 1\n" + d +
      " flags /data/file\n" + d + " check /data/file\n" + d + " modify /data/file 0\n" + d +
      " flags /data/file\n" + d + " check /data/dir\n" + d + " enable /data/dir\n" + d +
      " check /data/dir\n" + d + " modify /data/missing 1\n" + d + " enable /data/missing\n" + d +
      " file /data/file\n" + d + " enable /data/file\n" + d + " file /data/file\n";
  const DeviceRun run = RunScript(device_, script);
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  ASSERT_EQ(run.output.size(), 15u) << run.errors;

  const unsigned before = FlagsOf(run.output[0]);
  EXPECT_NE(before & 0x40u, 0u);
  EXPECT_EQ(before & 0x4u, 0u);
  EXPECT_EQ(FlagsOf(run.output[3]), before | 0x4u);
  EXPECT_EQ(FlagsOf(run.output[6]), before);
  const std::vector<std::string> results(run.output.begin() + 1, run.output.end());
  EXPECT_EQ(results, (std::vector<std::string>{
                         "result=1 compressed=0", "result=1", "flags=" + run.output[3].substr(6),
                         "result=1 compressed=1", "result=1", "flags=" + run.output[6].substr(6),
                         "result=1 compressed=0",  // a directory opens as well as a file
                         "result=1", "result=1 compressed=1", "result=0", "result=0", "result=1",
                         "result=1", "result=1"}));
  EXPECT_EQ(run.records,
            (std::vector<std::string>{"Unable to open file path: /data/missing",
                                      "Unable to open file path: /data/missing",
                                      "UnCompressed: /data/file", "Compressed: /data/file"}));
}

TEST_F(CompressionDeviceTest, EnablingAnAttributeAlreadySetWritesNothing) {
  // Writing the flags word changes the inode's ctime, so an unchanged ctime
  // shows that no write was issued.
  const std::string d = Driver();
  const std::string script =
      "mkdir /data && chattr +c /data || exit 9\n"
      "stat -c %.9Z /data\n" +
      d +
      " enable /data\n"
      "stat -c %.9Z /data\n";
  const DeviceRun run = RunScript(device_, script);
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  ASSERT_EQ(run.output.size(), 3u) << run.errors;
  EXPECT_EQ(run.output[1], "result=1");
  EXPECT_EQ(run.output[2], run.output[0]);
  EXPECT_TRUE(run.records.empty());
}

TEST_F(CompressionDeviceTest, UnreadableFlagsAreNeitherReportedNorWrittenBack) {
  // A character device opens but has no inode flags to read.
  const std::string d = Driver();
  const DeviceRun run = RunScript(device_, d + " check /dev/null\n" + d + " modify /dev/null 1\n" +
                                               d + " enable /dev/null\n" + d + " file /dev/null\n");
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  EXPECT_EQ(run.output, (std::vector<std::string>{"result=0 compressed=0", "result=0", "result=0",
                                                  "result=0"}));
  EXPECT_TRUE(run.records.empty());
}

TEST_F(CompressionDeviceTest, WalkListsEveryEntryWithItsTypeOnOneFileSystem) {
  // The tree lives in RAM: the device's overlay root reports its files on
  // the flash's device number and its directories on its own, which a walk
  // that stays on one file system would take for mount points. Whether RAM
  // files have a flags word depends on the kernel; the first line says.
  const std::string d = Driver();
  const std::string script =
      "mkdir -p /tmp/tree/sub /tmp/tree/mnt && echo a > /tmp/tree/plain &&\n"
      "ln -s /nowhere /tmp/tree/link && /usr/bin/mount -t tmpfs other /tmp/tree/mnt &&\n"
      "touch /tmp/tree/mnt/elsewhere || exit 9\n" +
      d + " check /tmp/tree/plain\n" + d + " walk /tmp/tree\n" + d + " walk /tmp/none\n";
  const DeviceRun run = RunScript(device_, script);
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  ASSERT_EQ(run.output.size(), 3u) << run.errors;
  const bool flagsInRam = run.output[0] == "result=1 compressed=0";
  EXPECT_EQ(run.output[1], "result=1");
  EXPECT_EQ(run.output[2], "result=0");

  // The top comes first; its entries follow in directory order, a regular
  // file's own report right after it. Links are listed, not followed; the
  // mount below the top is not entered; the missing tree logs nothing.
  ASSERT_FALSE(run.records.empty());
  EXPECT_EQ(run.records[0], "RunCompressCheck: /tmp/tree - 1");
  std::vector<std::string> entries;
  for (size_t i = 1; i < run.records.size(); ++i) {
    if (run.records[i].rfind("RunCompressCheck: /", 0) == 0 || entries.empty()) {
      entries.push_back(run.records[i]);
    } else {
      entries.back() += " | " + run.records[i];
    }
  }
  std::sort(entries.begin(), entries.end());
  const std::string plainReport =
      flagsInRam ? "UnCompressed: /tmp/tree/plain" : "RunCompressCheck: Failed on /tmp/tree/plain";
  EXPECT_EQ(entries, (std::vector<std::string>{
                         "RunCompressCheck: /tmp/tree/link - 4",
                         "RunCompressCheck: /tmp/tree/plain - 0 | " + plainReport,
                         "RunCompressCheck: /tmp/tree/sub - 1",
                     }));
}

// The working log as a run leaves it: the kept log it began as, then the
// records of the run.
std::string GrownLog(const std::string& kept, size_t records) {
  std::string log = kept;
  for (size_t i = 0; i < records; ++i) {
    log += "20240305 14:07:09 - record " + std::to_string(i) + " of the working log\n";
  }
  return log;
}

TEST_F(CompressionDeviceTest, CopyOverTheKeptLogKeepsItsOwnerModeAndFlags) {
  const std::string working = GrownLog("20240101 00:00:00 - earlier\n", 50);
  device_.File("/var/log/upgrade_log", "20240101 00:00:00 - earlier\n", 0640)
      .RamFile("/tmp/upgrade_log", working);
  const std::string d = Driver();
  const DeviceRun run = RunScript(
      device_,
      "chattr +c +d /var/log/upgrade_log && chown 12:34 /var/log/upgrade_log || exit 9\n" + d +
          " flags /var/log/upgrade_log\n" + d +
          " duplicate /tmp/upgrade_log /var/log/upgrade_log\n" + d +
          " flags /var/log/upgrade_log\n"
          "stat -c '%a %u:%g %h' /var/log/upgrade_log\nls -A /var/log | grep upgrade_log\n");
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  ASSERT_EQ(run.output.size(), 5u) << run.errors;
  EXPECT_EQ(FlagsOf(run.output[0]) & 0x44u, 0x44u);
  EXPECT_EQ(run.output[1], "result=1");
  EXPECT_EQ(run.output[2], run.output[0]);
  EXPECT_EQ(run.output[3], "640 12:34 1");
  EXPECT_EQ(run.output[4], "upgrade_log");
  std::string kept;
  ASSERT_TRUE(device_.ReadFile("/var/log/upgrade_log", kept));
  EXPECT_EQ(kept, working);
}

// A flash too full for a second copy of the log still takes the copy in
// place; one too full for that keeps at least every byte it held.
TEST_F(CompressionDeviceTest, CopyThatRunsOutOfFlashNeverShortensTheKeptLog) {
  struct Case {
    size_t keptRecords;
    size_t newRecords;
    uint64_t freeBytes;
    const char* result;
  };
  for (const Case c :
       {Case{2000, 200, 48 * 1024, "result=1"}, Case{10, 5000, 32 * 1024, "result=0"}}) {
    SCOPED_TRACE(c.result);
    Device device;
    const std::string kept = GrownLog("", c.keptRecords);
    const std::string working = GrownLog(kept, c.newRecords);
    device.File("/var/log/upgrade_log", kept, 0640)
        .RamFile("/tmp/upgrade_log", working)
        .FreeSpace(c.freeBytes);
    const DeviceRun run = RunScript(
        device,
        Driver() +
            " duplicate /tmp/upgrade_log /var/log/upgrade_log\nls -A /var/log | grep upgrade_log\n");
    ASSERT_EQ(run.exitStatus, 0) << run.errors;
    EXPECT_EQ(run.output, (std::vector<std::string>{c.result, "upgrade_log"}));
    std::string now;
    ASSERT_TRUE(device.ReadFile("/var/log/upgrade_log", now));
    EXPECT_GE(now.size(), kept.size());
    EXPECT_EQ(now, working.substr(0, now.size()));
    if (std::string(c.result) == "result=1") {
      EXPECT_EQ(now.size(), working.size());
    }
  }
}

}  // namespace
