// The flash operations run the device's MTD tools on a partition image at
// /dev/mtd3 inside the simulated device: the tool lines, the upgrade-log
// records, the system-log messages, the flash afterwards and what stays in
// /tmp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/device_required.h"
#include "tests/support/driver_run.h"

namespace {

using qv::devsim::testing::Device;
using namespace qv::testing;
using Lines = std::vector<std::string>;

constexpr size_t kImageSize = 64 * 1024;
const Mtd kNor{3, "firmware", "nor", 1, 4096};
const Mtd kNand{3, "rootfs", "nand", 2048, 16384};

std::string Erased(size_t size) { return std::string(size, '\xff'); }

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

const std::string kData = Pattern(4096, 7);
const std::string kOddData = Pattern(3000, 9);

struct OperationCase {
  const char* name;
  Mtd mtd;
  std::string image;    // the partition before the call
  std::string ramFile;  // content of /tmp/x at boot ("" for none)
  Lines args;           // the driver's operation
  const char* tool;
  Lines toolArgs;          // what the tool was called with
  Lines records;           // the upgrade log when the tool succeeds
  Lines syslog;            // the system log when the tool succeeds
  std::string flashAfter;  // the partition after a successful call
  std::string readBack;    // "SIZE SHA1" of /tmp/x after a read, or ""
};

std::vector<OperationCase> Cases() {
  const std::string pattern = Pattern(kImageSize);
  return {
      {"NOR read",
       kNor,
       pattern,
       "",
       {"read-nor", "/dev/mtd3", "0", "/tmp/x", "4096"},
       "mtd_debug",
       {"read", "/dev/mtd3", "0", "4096", "/tmp/x"},
       {"mtd_debug read /dev/mtd3 0 4096 /tmp/x, retval: 0"},
       {"info Reading from NOR", "debug Ran mtd_debug read /dev/mtd3 0 4096 /tmp/x retval 0"},
       pattern,
       DumpOf(pattern.substr(0, 4096))},
      {"NOR write",
       kNor,
       Erased(kImageSize),
       kData,
       {"write-nor", "/dev/mtd3", "4096", "/tmp/x", "4096"},
       "mtd_debug",
       {"write", "/dev/mtd3", "4096", "4096", "/tmp/x"},
       {"Writing to NOR", "mtd_debug write /dev/mtd3 4096 4096 /tmp/x: retval: 0"},
       {"info Writing to NOR", "debug Ran mtd_debug write /dev/mtd3 4096 4096 /tmp/x retval 0"},
       With(Erased(kImageSize), 4096, kData),
       ""},
      {"NOR erase",
       kNor,
       pattern,
       "",
       {"erase-nor", "/dev/mtd3", "4096", "8192"},
       "mtd_debug",
       {"erase", "/dev/mtd3", "4096", "8192"},
       {"mtd_debug erase /dev/mtd3 4096 8192"},
       {"debug Ran mtd_debug erase /dev/mtd3 4096 8192 retval 0"},
       With(pattern, 4096, Erased(8192)),
       ""},
      {"NAND read",
       kNand,
       pattern,
       "",
       {"read-nand", "/dev/mtd3", "0", "/tmp/x", "4096"},
       "nanddump",
       {"-f", "/tmp/x", "--omitoob", "-l", "4096", "-s", "0", "/dev/mtd3"},
       {"nanddump -f /tmp/x --omitoob  -l 4096 -s 0 /dev/mtd3"},
       {"info Reading from NAND",
        "debug Ran nanddump -f /tmp/x --omitoob  -l 4096 -s 0 /dev/mtd3 retval 0"},
       pattern,
       DumpOf(pattern.substr(0, 4096))},
      // The length argument has no effect: nandwrite writes the whole file,
      // padded to whole pages.
      {"NAND write",
       kNand,
       Erased(kImageSize),
       kOddData,
       {"write-nand", "/dev/mtd3", "2048", "/tmp/x", "99999"},
       "nandwrite",
       {"-p", "-m", "-s", "2048", "/dev/mtd3", "/tmp/x"},
       {"Writing to NAND", "nandwrite -p -m  -s 2048 /dev/mtd3 /tmp/x", "Updated filePath"},
       {"info Writing to NAND", "debug Ran nandwrite -p -m  -s 2048 /dev/mtd3 /tmp/x retval 0",
        "info Updated filePath"},
       With(Erased(kImageSize), 2048, kOddData),
       ""},
      {"NAND erase",
       kNand,
       pattern,
       "",
       {"erase-nand", "/dev/mtd3", "16384", "2"},
       "flash_erase",
       {"/dev/mtd3", "16384", "2"},
       {"flash_erase /dev/mtd3 16384 2"},
       {"debug Ran flash_erase /dev/mtd3 16384 2 retval 0"},
       With(pattern, 16384, Erased(32768)),
       ""},
  };
}

DriverRun RunCase(Device& device, const OperationCase& c, bool toolFails, std::string& image,
                  const std::string& prelude = "") {
  image = HostFile(device, "mtd3.img", c.image);
  AddMtd(device, c.mtd, image);
  if (!c.ramFile.empty()) device.RamFile("/tmp/x", c.ramFile);
  if (toolFails) device.Fail(c.tool, 1);
  Lines args = {"--dump", "/tmp/x"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  return RunDriver(device, args, prelude);
}

// A file-size limit of 1 KiB for the driver and what it starts: every tool
// of the table writes further into its file or partition image and is killed
// by SIGXFSZ on the way, while the driver's own few records stay below it.
constexpr char kFileSizeLimit[] = "ulimit -S -f 2";

// The number after the last "retval " in `line`, or -1.
int RetvalIn(const std::string& line) {
  const size_t at = line.rfind("retval ");
  return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 7);
}

TEST(FlashOperations, ToolSucceeds) {
  QV_DEVSIM_REQUIRE();
  for (const OperationCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    Device device;
    std::string image;
    const DriverRun r = RunCase(device, c, false, image);
    ASSERT_TRUE(r.finished) << r.run.output << r.run.errors;
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.Calls(c.tool), std::vector<Lines>{c.toolArgs});
    EXPECT_EQ(r.log, c.records);
    EXPECT_EQ(r.syslog, c.syslog);
    EXPECT_TRUE(ReadWholeFile(image) == c.flashAfter) << "flash differs after the call";
    if (!c.readBack.empty()) {
      EXPECT_EQ(r.dumps.at("/tmp/x"), c.readBack);
    }
  }
}

// An exit status of 1 fails the call; records and messages show the raw wait
// status, 256, and the flash stays as it was.
TEST(FlashOperations, ToolExitingWithOneFails) {
  QV_DEVSIM_REQUIRE();
  for (const OperationCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    Device device;
    std::string image;
    const DriverRun r = RunCase(device, c, true, image);
    ASSERT_TRUE(r.finished) << r.run.output << r.run.errors;
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.Calls(c.tool).size(), 1u);
    Lines records;
    for (const std::string& line : c.records)
      records.push_back(Replace(line, "retval: 0", "retval: 256"));
    EXPECT_EQ(r.log, records);
    Lines syslog;
    for (const std::string& line : c.syslog)
      syslog.push_back(Replace(line, "retval 0", "retval 256"));
    EXPECT_EQ(r.syslog, syslog);
    EXPECT_TRUE(ReadWholeFile(image) == c.image) << "flash changed by a failed tool";
  }
}

// A tool killed by a signal has failed, whichever way the shell shows it:
// BusyBox's runs a lone command in its own place, so system() gets the
// signal itself (its exit-status byte is 0); the host's shell exits with
// 128 + the signal. Records and messages keep the raw status.
TEST(FlashOperations, ToolKilledBySignalFails) {
  QV_DEVSIM_REQUIRE();
  for (const bool busybox : {false, true}) {
    for (const OperationCase& c : Cases()) {
      SCOPED_TRACE(std::string(c.name) + (busybox ? ", BusyBox" : ", host tools"));
      Device device;
      device.Busybox(busybox);
      std::string image;
      const DriverRun r = RunCase(device, c, false, image, kFileSizeLimit);
      ASSERT_TRUE(r.finished) << r.run.output << r.run.errors;
      EXPECT_FALSE(r.result);
      ASSERT_EQ(r.Calls(c.tool).size(), 1u);
      ASSERT_FALSE(r.syslog.empty());
      const int status =
          RetvalIn(r.syslog.back() == "info Updated filePath" ? r.syslog[r.syslog.size() - 2]
                                                              : r.syslog.back());
      if (busybox) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGXFSZ) << status;
      }
      Lines records;
      for (const std::string& line : c.records) {
        records.push_back(Replace(line, "retval: 0", "retval: " + std::to_string(status)));
      }
      EXPECT_EQ(r.log, records);
    }
  }
}

// Paths holding blanks and shell characters reach the tool as one argument;
// the records show the command line as the shell got it.
TEST(FlashOperations, SpecialPathsReachTheToolAsOneArgument) {
  QV_DEVSIM_REQUIRE();
  const std::string pattern = Pattern(kImageSize);
  const struct {
    Mtd mtd;
    Lines args;
    const char* tool;
    Lines toolArgs;
    std::string record;
  } cases[] = {
      {kNor,
       {"read-nor", "/dev/mtd3", "0", "/tmp/a b;c", "16"},
       "mtd_debug",
       {"read", "/dev/mtd3", "0", "16", "/tmp/a b;c"},
       "mtd_debug read /dev/mtd3 0 16 '/tmp/a b;c', retval: 0"},
      {kNand,
       {"read-nand", "/dev/mtd3", "0", "/tmp/it's $HOME", "16"},
       "nanddump",
       {"-f", "/tmp/it's $HOME", "--omitoob", "-l", "16", "-s", "0", "/dev/mtd3"},
       "nanddump -f '/tmp/it'\\''s $HOME' --omitoob  -l 16 -s 0 /dev/mtd3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    Device device;
    AddMtd(device, c.mtd, HostFile(device, "mtd3.img", pattern));
    Lines args = {"--dump", c.args[3]};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const DriverRun r = RunDriver(device, args);
    ASSERT_TRUE(r.finished) << r.run.output << r.run.errors;
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.Calls(c.tool), std::vector<Lines>{c.toolArgs});
    EXPECT_EQ(r.log, Lines{c.record});
    // Both tools give exactly what was asked (nanddump as of mtd-utils 2.x).
    EXPECT_EQ(r.dumps.at(c.args[3]), DumpOf(pattern.substr(0, 16)));
  }
}

// Buffer writes go through a fixed temporary file: the NOR one never stays,
// the NAND one stays after a successful write only.
TEST(FlashOperations, BufferWritesAndTheirTemporaryFiles) {
  QV_DEVSIM_REQUIRE();
  const std::string bytes = Pattern(1000, 5);
  const struct {
    const char* name;
    Mtd mtd;
    const char* op;
    const char* tool;
    const char* buffer;
    bool toolFails;
    Lines records;
    std::string bufferAfter;
  } cases[] = {
      {"NOR written",
       kNor,
       "write-buffer-nor",
       "mtd_debug",
       "/tmp/norBuffer",
       false,
       {"Writing to NOR", "mtd_debug write /dev/mtd3 0 1000 /tmp/norBuffer: retval: 0"},
       "missing"},
      {"NOR tool fails",
       kNor,
       "write-buffer-nor",
       "mtd_debug",
       "/tmp/norBuffer",
       true,
       {"Writing to NOR", "mtd_debug write /dev/mtd3 0 1000 /tmp/norBuffer: retval: 256"},
       "missing"},
      {"NAND written",
       kNand,
       "write-buffer-nand",
       "nandwrite",
       "/tmp/nandBuffer",
       false,
       {"Writing to NAND", "nandwrite -p -m  -s 0 /dev/mtd3 /tmp/nandBuffer", "Updated filePath"},
       DumpOf(bytes)},
      {"NAND tool fails",
       kNand,
       "write-buffer-nand",
       "nandwrite",
       "/tmp/nandBuffer",
       true,
       {"Writing to NAND", "nandwrite -p -m  -s 0 /dev/mtd3 /tmp/nandBuffer", "Updated filePath"},
       "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device device;
    const std::string image = HostFile(device, "mtd3.img", Erased(kImageSize));
    AddMtd(device, c.mtd, image);
    device.RamFile("/tmp/src", bytes);
    if (c.toolFails) device.Fail(c.tool, 1);
    const DriverRun r = RunDriver(device, {"--dump", c.buffer, c.op, "/dev/mtd3", "0", "/tmp/src"});
    ASSERT_TRUE(r.finished) << r.run.output << r.run.errors;
    EXPECT_EQ(r.result, !c.toolFails);
    EXPECT_EQ(r.log, c.records);
    EXPECT_EQ(r.dumps.at(c.buffer), c.bufferAfter);
    const std::string expected =
        c.toolFails ? Erased(kImageSize) : With(Erased(kImageSize), 0, bytes);
    EXPECT_TRUE(ReadWholeFile(image) == expected) << "flash differs after the call";
  }
}

// What others put at a buffer's name before the write (a link out of /tmp,
// a FIFO, their own file, a directory) is removed: the buffer file is the
// driver's own, the tool writes the caller's bytes and nothing outside /tmp
// changes.
TEST(FlashOperations, WhatOthersPutAtABufferNameIsRemovedFirst) {
  QV_DEVSIM_REQUIRE();
  const std::string bytes = Pattern(1000, 5);
  const char* const plants[] = {"ln -s /etc/victim %s", "mkfifo %s",
                                "echo planted > %s && chown 1000:1000 %s && chmod 666 %s",
                                "mkdir %s && ln -s /etc %s/etc"};
  for (const char* flash : {"nor", "nand"}) {
    for (const char* plant : plants) {
      SCOPED_TRACE(std::string(flash) + ": " + plant);
      const bool nand = std::string(flash) == "nand";
      const std::string buffer = nand ? "/tmp/nandBuffer" : "/tmp/norBuffer";
      Device device;
      device.Timeout(60);  // opening a FIFO for writing waits for ever
      const std::string image = HostFile(device, "mtd3.img", Erased(kImageSize));
      AddMtd(device, nand ? kNand : kNor, image);
      device.RamFile("/tmp/src", bytes).File("/etc/victim", "victim\n", 0600);
      std::string prelude = plant;
      for (size_t at; (at = prelude.find("%s")) != std::string::npos;)
        prelude.replace(at, 2, buffer);
      // The NAND buffer stays after a successful write: show its owner.
      const DriverRun r =
          RunDriver(device,
                    {"--dump", buffer, nand ? "write-buffer-nand" : "write-buffer-nor", "/dev/mtd3",
                     "0", "/tmp/src"},
                    prelude);
      ASSERT_TRUE(r.finished) << r.run.exitStatus << r.run.output << r.run.errors;
      EXPECT_TRUE(r.result);
      EXPECT_EQ(r.dumps.at(buffer), nand ? DumpOf(bytes) : "missing");
      EXPECT_TRUE(ReadWholeFile(image) == With(Erased(kImageSize), 0, bytes)) << "flash differs";
      std::string victim;
      EXPECT_TRUE(device.ReadFile("/etc/victim", victim));
      EXPECT_EQ(victim, "victim\n");
    }
  }
}

TEST(FlashOperations, BufferThatCannotBeStagedRunsNoTool) {
  QV_DEVSIM_REQUIRE();
  for (const char* flash : {"nor", "nand"}) {
    SCOPED_TRACE(flash);
    const bool nand = std::string(flash) == "nand";
    const std::string buffer = nand ? "/tmp/nandBuffer" : "/tmp/norBuffer";
    Device device;
    AddMtd(device, nand ? kNand : kNor, HostFile(device, "mtd3.img", Erased(kImageSize)));
    device.RamFile("/tmp/src", "data");
    // In the way of the buffer file: another file system mounted at its
    // name, which is never removed.
    const DriverRun r = RunDriver(
        device, {nand ? "write-buffer-nand" : "write-buffer-nor", "/dev/mtd3", "0", "/tmp/src"},
        "mkdir " + buffer + " && /usr/bin/mount -t tmpfs none " + buffer);
    ASSERT_TRUE(r.finished) << r.run.output << r.run.errors;
    EXPECT_FALSE(r.result);
    EXPECT_TRUE(r.run.report.commands.empty());
    EXPECT_TRUE(r.log.empty());
    EXPECT_EQ(r.syslog, Lines{"err Unable to write temp file : " + buffer});
  }
}

TEST(FlashOperations, ValidateMTDComparesLabelSizeAndType) {
  QV_DEVSIM_REQUIRE();
  const struct {
    const char* name;
    Lines args;
    bool result;
    Lines syslog;
  } cases[] = {
      {"exact size", {"mtd3", "firmware", "1048576", "1", "nor"}, true, {}},
      {"larger partition, size at least", {"mtd3", "firmware", "524288", "0", "nor"}, true, {}},
      {"larger partition, exact size",
       {"mtd3", "firmware", "524288", "1", "nor"},
       false,
       {"err failed to validate mtd mtd3 size"}},
      {"smaller partition",
       {"mtd3", "firmware", "2097152", "0", "nor"},
       false,
       {"err failed to validate mtd mtd3 size"}},
      {"label differs in case",
       {"mtd3", "Firmware", "1048576", "1", "nor"},
       false,
       {"err failed to validate mtd mtd3 name"}},
      {"label with its line feed",
       {"mtd3", "firmware\n", "1048576", "1", "nor"},
       false,
       {"err failed to validate mtd mtd3 name"}},
      {"type differs",
       {"mtd3", "firmware", "1048576", "1", "nand"},
       false,
       {"err failed to validate mtd mtd3 type"}},
      {"size text with blanks and a unit", {"mtd4", "spare", "42", "1", "nor"}, true, {}},
      // 8 GiB does not fit 32 bits; wrapping would make it 0.
      {"size beyond 32 bits, at least", {"mtd5", "data", "1048576", "0", "nand"}, true, {}},
      {"size beyond 32 bits is not 0",
       {"mtd5", "data", "0", "1", "nand"},
       false,
       {"err failed to validate mtd mtd5 size"}},
      {"missing device directory",
       {"mtd7", "firmware", "1048576", "1", "nor"},
       false,
       {"err Unable to open device path: /sys/class/mtd/mtd7/name",
        "err failed to validate mtd mtd7 name"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device device;
    device.Sysfs("/sys/class/mtd/mtd3/name", "firmware\n")
        .Sysfs("/sys/class/mtd/mtd3/size", "1048576\n")
        .Sysfs("/sys/class/mtd/mtd3/type", "nor\n")
        .Sysfs("/sys/class/mtd/mtd4/name", "spare\n")
        .Sysfs("/sys/class/mtd/mtd4/size", "  42kB\n")
        .Sysfs("/sys/class/mtd/mtd4/type", "nor\n")
        .Sysfs("/sys/class/mtd/mtd5/name", "data\n")
        .Sysfs("/sys/class/mtd/mtd5/size", "8589934592\n")
        .Sysfs("/sys/class/mtd/mtd5/type", "nand\n");
    Lines args = {"validate-mtd"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const DriverRun r = RunDriver(device, args);
    ASSERT_TRUE(r.finished) << r.run.output << r.run.errors;
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.syslog, c.syslog);
    EXPECT_TRUE(r.log.empty());
  }
}

}  // namespace
