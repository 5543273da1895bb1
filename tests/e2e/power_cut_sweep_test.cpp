// A power cut after each record of a successful run, then a reboot and a
// fresh run with the package put back. After the cut: the kept log is the
// earlier run's, whole, and the marker is still there. After the fresh run:
// the kept log holds the earlier record once and this run's records once,
// and the device is as after an uninterrupted run (the row's own checks:
// installed, marker gone, the three binaries back, nothing extracted left).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/upgrade_scenario.h"
#include "tests/support/device_required.h"

namespace qv::e2e {
namespace {

struct CutSweep {
  const char* row;   // a successful row of the table
  uint64_t records;  // records in its kept log: the earlier one and the run's
};

struct CutPoint {
  CutSweep sweep;
  uint64_t cut;
  bool busybox;
};

void PrintTo(const CutPoint& c, std::ostream* os) {
  *os << c.sweep.row << " cut after record " << c.cut << (c.busybox ? " (BusyBox)" : "");
}

// The earlier record and "Beginning upgrade" come before the marker.
constexpr uint64_t kRecordsBeforeMarker = 2;

class PowerCutSweep : public ::testing::TestWithParam<CutPoint> {};

size_t CountOf(const std::vector<std::string>& records, const std::string& text) {
  return static_cast<size_t>(std::count(records.begin(), records.end(), text));
}

TEST_P(PowerCutSweep, LeavesTheNextRunAWholeUpgrade) {
  QV_DEVSIM_REQUIRE();
  const CutPoint& point = GetParam();
  const Row* row = FindRow(point.sweep.row);
  ASSERT_NE(row, nullptr);
  const std::string earlier = kEarlierRecord.substr(20);

  Scenario scenario;
  row->setup(scenario);
  if (::testing::Test::HasFatalFailure()) return;
  scenario.device.Busybox(point.busybox).PowerCutAfterRecords(point.cut);
  const RunResult cut = RunUpgrader(scenario);
  ASSERT_TRUE(cut.report.valid) << cut.report.parseError << "\n" << cut.errors;
  ASSERT_EQ(cut.report.resetCause, "power-cut") << "the run has fewer records than the sweep's "
                                                   "table says:\n"
                                                << cut.report.logAtCut;
  EXPECT_EQ(cut.report.powerCutRecords, point.cut);
  EXPECT_EQ(ReadOr(scenario.device, "/var/log/upgrade_log"), kEarlierRecord + "\n");
  // Made right after the run's first record, and kept until the validator
  // succeeded: no record follows its removal.
  EXPECT_EQ(scenario.device.Exists("/etc/upgrade_started"), point.cut > kRecordsBeforeMarker);

  scenario.device.Put(kRamdiskPackage, scenario.lastPackage);
  const RunResult run = RunUpgrader(scenario);
  ASSERT_TRUE(run.report.valid) << run.report.parseError << "\n" << run.errors;
  EXPECT_EQ(run.report.resetCause, "watchdog");
  const std::string log = ReadOr(scenario.device, "/var/log/upgrade_log");
  const std::vector<std::string> records = UpgradeLogTexts(log);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front(), earlier);
  EXPECT_EQ(CountOf(records, earlier), 1u) << log;
  ExpectRecords(RunRecords(records), row->log, log);
  // The sweep covers every record: a run with more or fewer needs the table
  // changed.
  EXPECT_EQ(records.size(), point.sweep.records) << log;
  // The three binaries are back, the marker is gone, and nothing the cut
  // run left behind is still on the flash.
  ExpectBinariesInPlace(scenario.device);
  EXPECT_FALSE(scenario.device.Exists("/etc/upgrade_started"));
  for (const char* left :
       {"/home/tmp/fs-validator", "/home/tmp/filesystem.db", "/var/log/upgrade_log.copy"}) {
    EXPECT_FALSE(scenario.device.Exists(left)) << left;
  }
  row->check(scenario, run);
}

// A run with the clean-up: its stages write the records from 3 to 16, the
// package header those from 17 to 22.
const CutSweep kCleanupSweep = {"CleanupShortOfTheRequirementInstalls", 24};

std::vector<CutPoint> CutPoints() {
  const CutSweep sweeps[] = {
      {"Release19xxSucceeds", 14}, {"Release1889Succeeds", 14}, kCleanupSweep};
  std::vector<CutPoint> points;
  for (const CutSweep& sweep : sweeps) {
    if (kShortSweep && &sweep != &sweeps[0]) continue;
    for (bool busybox : {false, true}) {
      if (kShortSweep && busybox) continue;
      // From record 2: record 1, the earlier run's, reaches the working log
      // by a rename (the kept log's copy is written beside it), which devsim
      // sees only after the fact, so a cut there cannot be placed exactly.
      // Record 2 is the run's first write and the device's state is the same.
      for (uint64_t cut = 2; cut <= sweep.records; ++cut) points.push_back({sweep, cut, busybox});
    }
  }
  // The shortened rounds cut the clean-up's run at its first stage, its
  // middle and its last stage.
  if (kShortSweep) {
    for (uint64_t cut : {5u, 9u, 16u}) points.push_back({kCleanupSweep, cut, false});
  }
  return points;
}

INSTANTIATE_TEST_SUITE_P(EveryRecord, PowerCutSweep, ::testing::ValuesIn(CutPoints()),
                         [](const auto& paramInfo) {
                           return std::string(paramInfo.param.sweep.row) + "_Cut" +
                                  std::to_string(paramInfo.param.cut) +
                                  (paramInfo.param.busybox ? "_BusyBox" : "_HostTools");
                         });

}  // namespace
}  // namespace qv::e2e
