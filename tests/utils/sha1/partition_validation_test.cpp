// Partition digest checks against a partition image at /dev/mtd3 inside the
// simulated device: verdicts, the upgrade-log records of each outcome and no
// temporary file left behind.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "tests/support/device_required.h"
#include "tests/support/driver_run.h"

namespace {

using qv::devsim::testing::Device;
using namespace qv::testing;
using Lines = std::vector<std::string>;

const std::string kImage = Pattern(64 * 1024);
const char* const kTempFiles[] = {"/tmp/tmpNORFile", "/tmp/tmpNANDFile", "/tmp/tmpNANDFile.concat"};

std::string Upper(std::string hex) {
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

struct ValidationCase {
  const char* name;
  bool nand;
  uint32_t offset;
  uint32_t length;
  std::string expectedHex;
  const char* failingTool;  // nullptr: the tools succeed
  bool result;
  Lines records;
};

std::vector<ValidationCase> Cases() {
  const std::string norStretch = kImage.substr(4096, 8192);
  // 3000 bytes from a page boundary: mtd-utils 2.x dumps exactly 3000 bytes,
  // older releases two whole pages (4096), of which only the first 3000 may
  // be hashed.
  const std::string nandStretch = kImage.substr(2048, 3000);
  const std::string norRead = "mtd_debug read /dev/mtd3 4096 8192 /tmp/tmpNORFile, retval: ";
  const std::string nandDump = "nanddump -f /tmp/tmpNANDFile --omitoob  -l 3000 -s 2048 /dev/mtd3";
  const std::string nandCut = "head -c 3000 /tmp/tmpNANDFile > /tmp/tmpNANDFile.concat";
  const std::string empty = Sha1Of("");
  return {
      {"NOR matches", false, 4096, 8192, Sha1Of(norStretch), nullptr, true, {norRead + "0"}},
      {"NOR digest in upper case",
       false,
       4096,
       8192,
       Upper(Sha1Of(norStretch)),
       nullptr,
       false,
       {norRead + "0", "Hash mismatch for /tmp/tmpNORFile",
        "  Expected: " + Upper(Sha1Of(norStretch)), "  Local: " + Sha1Of(norStretch),
        "Failed verifying hash of NOR partition"}},
      {"NOR other bytes",
       false,
       4096,
       8192,
       Sha1Of(kImage.substr(0, 8192)),
       nullptr,
       false,
       {norRead + "0", "Hash mismatch for /tmp/tmpNORFile",
        "  Expected: " + Sha1Of(kImage.substr(0, 8192)), "  Local: " + Sha1Of(norStretch),
        "Failed verifying hash of NOR partition"}},
      {"NOR read fails",
       false,
       4096,
       8192,
       Sha1Of(norStretch),
       "mtd_debug",
       false,
       {norRead + "256", "Failed reading from NOR partition"}},
      {"NOR length 0",
       false,
       0,
       0,
       empty,
       nullptr,
       true,
       {"mtd_debug read /dev/mtd3 0 0 /tmp/tmpNORFile, retval: 0"}},

      {"NAND matches over the requested length",
       true,
       2048,
       3000,
       Sha1Of(nandStretch),
       nullptr,
       true,
       {nandDump, nandCut}},
      {"NAND digest in upper case",
       true,
       2048,
       3000,
       Upper(Sha1Of(nandStretch)),
       nullptr,
       false,
       {nandDump, nandCut, "Hash mismatch for /tmp/tmpNANDFile.concat",
        "  Expected: " + Upper(Sha1Of(nandStretch)), "  Local: " + Sha1Of(nandStretch),
        "Failed verifying hash of NAND partition"}},
      {"NAND read fails",
       true,
       2048,
       3000,
       Sha1Of(nandStretch),
       "nanddump",
       false,
       {nandDump, "Failed reading from NAND partition"}},
      {"NAND length 0",
       true,
       0,
       0,
       empty,
       nullptr,
       true,
       {"nanddump -f /tmp/tmpNANDFile --omitoob  -l 0 -s 0 /dev/mtd3",
        "head -c 0 /tmp/tmpNANDFile > /tmp/tmpNANDFile.concat"}},
  };
}

TEST(PartitionValidation, VerdictsRecordsAndNoTemporaryFiles) {
  QV_DEVSIM_REQUIRE();
  for (const ValidationCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    Device device;
    const Mtd mtd = c.nand ? Mtd{3, "rootfs", "nand", 2048, 16384} : Mtd{3, "boot", "nor", 1, 4096};
    AddMtd(device, mtd, HostFile(device, "mtd3.img", kImage));
    if (c.failingTool != nullptr) device.Fail(c.failingTool, 1);
    Lines args;
    for (const char* path : kTempFiles) {
      args.push_back("--dump");
      args.push_back(path);
    }
    args.insert(args.end(), {c.nand ? "validate-nand" : "validate-nor", "/dev/mtd3",
                             std::to_string(c.offset), std::to_string(c.length), c.expectedHex});
    const DriverRun r = RunDriver(device, args);
    ASSERT_TRUE(r.finished) << r.run.output << r.run.errors;
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.log, c.records);
    for (const char* path : kTempFiles) EXPECT_EQ(r.dumps.at(path), "missing") << path;
  }
}

// Planted at the temporary names before a check: a link to a file outside
// /tmp, a FIFO, another user's file with the expected bytes, a directory.
// None is followed, read or kept in the way: the check reads the partition,
// and the file outside /tmp stays as it was.
TEST(PartitionValidation, WhatOthersPutAtTheTemporaryNamesIsRemovedFirst) {
  QV_DEVSIM_REQUIRE();
  const struct {
    const char* name;
    const char* plant;  // %s: the temporary name
  } plants[] = {
      {"link out of /tmp", "ln -s /etc/victim %s"},
      {"FIFO", "mkfifo %s"},
      {"another user's file", "cp /etc/victim %s && chown 1000:1000 %s"},
      {"directory", "mkdir -p %s/sub && : > %s/sub/f && ln -s /etc %s/etc"},
  };
  for (const bool nand : {false, true}) {
    for (const auto& plant : plants) {
      SCOPED_TRACE(std::string(nand ? "NAND, " : "NOR, ") + plant.name);
      Device device;
      device.Timeout(60);  // a tool that opens a FIFO for writing waits for ever
      const Mtd mtd = nand ? Mtd{3, "rootfs", "nand", 2048, 16384} : Mtd{3, "boot", "nor", 1, 4096};
      AddMtd(device, mtd, HostFile(device, "mtd3.img", kImage));
      // The victim holds the partition's first bytes: a check that read it
      // instead of the partition could not be told from a correct one.
      const std::string stretch = kImage.substr(0, 4096);
      device.File("/etc/victim", stretch, 0600);
      std::string prelude;
      const Lines names =
          nand ? Lines{"/tmp/tmpNANDFile", "/tmp/tmpNANDFile.concat"} : Lines{"/tmp/tmpNORFile"};
      for (const std::string& name : names) {
        std::string command = plant.plant;
        for (size_t at; (at = command.find("%s")) != std::string::npos;) {
          command.replace(at, 2, name);
        }
        prelude += command + " && ";
      }
      prelude += "true";
      Lines args;
      for (const char* path : kTempFiles) args.insert(args.end(), {"--dump", path});
      args.insert(args.end(), {nand ? "validate-nand" : "validate-nor", "/dev/mtd3", "0", "4096",
                               Sha1Of(stretch)});
      const DriverRun r = RunDriver(device, args, prelude);
      ASSERT_TRUE(r.finished) << r.run.exitStatus << r.run.output << r.run.errors;
      EXPECT_TRUE(r.result);
      for (const char* path : kTempFiles) EXPECT_EQ(r.dumps.at(path), "missing") << path;
      std::string victim;
      EXPECT_TRUE(device.ReadFile("/etc/victim", victim));
      EXPECT_TRUE(victim == stretch) << "the file outside /tmp changed";
    }
  }
}

// A "head" killed by a signal is a failed cut, under both shells (BusyBox's
// hands the signal itself back to system()): a file-size limit that the
// dump passes (nanddump is given it back by a stand-in first on PATH) kills
// head halfway through the cut.
TEST(PartitionValidation, CutKilledBySignalIsAFailedCut) {
  QV_DEVSIM_REQUIRE();
  for (const bool busybox : {false, true}) {
    SCOPED_TRACE(busybox ? "BusyBox" : "host tools");
    Device device;
    device.Busybox(busybox);
    AddMtd(device, Mtd{3, "rootfs", "nand", 2048, 16384}, HostFile(device, "mtd3.img", kImage));
    device.File(
        "/opt/unlimited/nanddump",
        "#!/bin/sh\nulimit -S -f unlimited\nPATH=${PATH#/opt/unlimited:} exec nanddump \"$@\"\n",
        0755);
    const DriverRun r = RunDriver(
        device, {"validate-nand", "/dev/mtd3", "0", "4096", Sha1Of(kImage.substr(0, 4096))},
        "export PATH=/opt/unlimited:$PATH; ulimit -S -f 2");
    ASSERT_TRUE(r.finished) << r.run.output << r.run.errors;
    EXPECT_FALSE(r.result);
    ASSERT_EQ(r.syslog.size(), 4u) << ::testing::PrintToString(r.syslog);
    EXPECT_EQ(r.syslog[2].rfind(
                  "debug Ran head -c 4096 /tmp/tmpNANDFile > /tmp/tmpNANDFile.concat retval ", 0),
              0u);
    EXPECT_EQ(r.syslog[3], "debug Unable to truncate the temp file");
  }
}

TEST(PartitionValidation, NandCutIsReportedAtDebugPriority) {
  QV_DEVSIM_REQUIRE();
  Device device;
  AddMtd(device, Mtd{3, "rootfs", "nand", 2048, 16384}, HostFile(device, "mtd3.img", kImage));
  const DriverRun r =
      RunDriver(device, {"validate-nand", "/dev/mtd3", "0", "100", Sha1Of(kImage.substr(0, 100))});
  ASSERT_TRUE(r.finished) << r.run.output << r.run.errors;
  EXPECT_TRUE(r.result);
  EXPECT_EQ(
      r.syslog,
      (Lines{"info Reading from NAND",
             "debug Ran nanddump -f /tmp/tmpNANDFile --omitoob  -l 100 -s 0 /dev/mtd3 retval 0",
             "debug Ran head -c 100 /tmp/tmpNANDFile > /tmp/tmpNANDFile.concat retval 0"}));
}

}  // namespace
