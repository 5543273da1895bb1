#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/upgrade_scenario.h"
#include "tests/support/device_required.h"

namespace qv::e2e {
namespace {

// Whole runs after another user prepared /tmp: links, a FIFO and their own
// files at the fixed names the run uses there. Nothing is followed, nothing
// outside /tmp changes, and the run goes its usual way.
struct HostileTmpCase {
  const char* name;
  std::function<void(Scenario&)> setup;
  // Records the kept log must hold, in this order (others may lie between).
  std::vector<std::string> records;
};

const std::string kSecret = "root only: not for the upgrade log\n";

const HostileTmpCase kHostileTmpCases[] = {
    // The copy of the kept log would be written through the link.
    {"LinkAtTheWorkingLog",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
       s.beforeRun = "ln -s /etc/secret /tmp/upgrade_log && ";
     },
     kWholeRun},
    // No kept log (the first upgrade of a device): what the link points to
    // would be copied into the kept log at the end.
    {"LinkAtTheWorkingLogWithNoKeptLog",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
       s.beforeRun = "rm /var/log/upgrade_log && ln -s /etc/secret /tmp/upgrade_log && ";
     },
     kWholeRun},
    // Its owner would have read and written every record, and the kept log
    // would begin with the forged one.
    {"AnotherUsersWorkingLog",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
       s.beforeRun =
           "rm /var/log/upgrade_log && "
           "echo '20240101 00:00:00 - forged record' > /tmp/upgrade_log && "
           "chown 1000:1000 /tmp/upgrade_log && chmod 666 /tmp/upgrade_log && ";
     },
     kWholeRun},
    // A kept log over 500000 bytes and a flash short of the requirement: the
    // clean-up cuts the log through its scratch name, where a FIFO would
    // hold the run for ever; touch would create the markers' link targets.
    {"FifoAtTheScratchLogAndLinksAtTheMarkers",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
       s.device.FreeSpace(100ULL * 1024 * 1024).Timeout(120);
       s.beforeRun =
           "mkfifo /tmp/upgrade_log.tmp && "
           "ln -s /etc/made-by-touch /tmp/vek-wait-during-startup && "
           "ln -s /etc/made-by-touch-too /tmp/ramdisk/vek-wait-during-startup && ";
     },
     {"Upg: V0.0.1: Beginning upgrade", "Running cleanup to allow for upgrade",
      "Clearing upgrade_log because too large. Size: #", "Remounted FS as zlib compression",
      "Successful firmware upgrade\n"}},
    {"LinkAtTheScratchLog",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
       s.device.FreeSpace(100ULL * 1024 * 1024);
       s.beforeRun = "ln -s /etc/secret /tmp/upgrade_log.tmp && ";
     },
     {"Upg: V0.0.1: Beginning upgrade", "Clearing upgrade_log because too large. Size: #",
      "Successful firmware upgrade\n"}},
    // No RAM disk is mounted and a link to a directory outside /tmp stands
    // at its name: the link is neither searched nor written through, and
    // the package comes from /tmp.
    {"LinkAtTheRamdisk",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(FreshTmpPackage());
       s.device.Directory("/etc/outside");
       s.beforeRun =
           "/usr/bin/umount /tmp/ramdisk && rmdir /tmp/ramdisk && "
           "ln -s /etc/outside /tmp/ramdisk && ";
     },
     Join({kBegin,
           kNoCleanup,
           {"Unable to locate upgrade file in ramdisk"},
           kUncompressedThenZlib,
           kSuccess})},
};

void PrintTo(const HostileTmpCase& c, std::ostream* os) { *os << c.name; }

class HostileTmp : public ::testing::TestWithParam<std::tuple<HostileTmpCase, bool>> {};

TEST_P(HostileTmp, NothingPlantedInTmpIsFollowedOrKept) {
  QV_DEVSIM_REQUIRE();
  const HostileTmpCase& c = std::get<0>(GetParam());
  Scenario scenario;
  c.setup(scenario);
  if (::testing::Test::HasFatalFailure()) return;
  scenario.device.Busybox(std::get<1>(GetParam())).File("/etc/secret", kSecret, 0600);
  // Long enough to be cut by the clean-up: 6000 lines after the earlier record.
  std::string kept = kEarlierRecord + "\n";
  for (int i = 0; i < 6000; ++i) {
    kept += "20240101 00:00:01 - Earlier run: record " + std::to_string(i) + std::string(60, '.') +
            "\n";
  }
  scenario.device.File("/var/log/upgrade_log", kept);
  const RunResult run = RunUpgrader(scenario);
  ASSERT_TRUE(run.report.valid) << run.report.parseError << "\n" << run.errors;
  EXPECT_EQ(run.report.resetCause, "watchdog") << run.report.result << "\n" << run.errors;

  const std::string log = ReadOr(scenario.device, "/var/log/upgrade_log");
  EXPECT_EQ(log.find("forged"), std::string::npos);
  EXPECT_EQ(log.find("root only"), std::string::npos);
  // The expected records, in order, among the run's own.
  const std::vector<std::string> records = UpgradeLogTexts(log);
  size_t at = 0;
  for (const std::string& record : records) {
    if (at < c.records.size() && Matches(c.records[at], record)) ++at;
  }
  EXPECT_EQ(at, c.records.size()) << "missing from the kept log: "
                                  << (at < c.records.size() ? c.records[at] : "") << "\n"
                                  << Listing(RunRecords(records));
  ExpectInstalled(scenario.device, "/home/tmp");

  // Nothing outside /tmp was written through what was planted there.
  EXPECT_EQ(ReadOr(scenario.device, "/etc/secret"), kSecret);
  for (const char* outside :
       {"/etc/made-by-touch", "/etc/made-by-touch-too", "/etc/outside/vek-wait-during-startup"}) {
    EXPECT_FALSE(scenario.device.Exists(outside)) << outside;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileTmp,
                         ::testing::Combine(::testing::ValuesIn(kHostileTmpCases),
                                            ::testing::Bool()),
                         kRowAndShell);

}  // namespace
}  // namespace qv::e2e
