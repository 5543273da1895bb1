// Where the watchdog cannot be reached, the hand-over returns and the run's
// result becomes the exit status: 0 after a failure exit, 1 after a run that
// reached the end, even when its validator failed. The device's /dev/mem is
// taken away (devsim mounts it; the host's own umount, not the recording
// stub, unmounts it) or replaced by a device that cannot be mapped.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/upgrade_scenario.h"
#include "tests/support/device_required.h"

namespace qv::e2e {
namespace {

struct ResultCase {
  const char* row;
  int status;
  const char* mem;  // shell commands that change /dev/mem
  const char* output;
};

void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.row; }

class UpgradeResult : public ::testing::TestWithParam<ResultCase> {};

TEST_P(UpgradeResult, IsTheExitStatusWhenTheWatchdogCannotBeArmed) {
  QV_DEVSIM_REQUIRE();
  const ResultCase& c = GetParam();
  const Row* row = FindRow(c.row);
  ASSERT_NE(row, nullptr);
  Scenario scenario;
  row->setup(scenario);
  if (::testing::Test::HasFatalFailure()) return;
  const std::string command =
      std::string(c.mem) + " && cd / && exec " + TargetCommandLine(kUpgrader, scenario.args);
  const RunResult run = scenario.device.Shell(command);
  EXPECT_EQ(run.exitStatus, c.status) << run.errors;
  EXPECT_NE(run.output.find(c.output), std::string::npos) << run.output;
  EXPECT_FALSE(run.report.Reset());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, UpgradeResult,
    ::testing::Values(
        ResultCase{"UsageFailure", 0, kNoMem, "Unable to open mem: No such file or directory\n"},
        ResultCase{"UnrecognisedReleaseRestoresBinaries", 0, kUnmappableMem, "mmap failed.\n"},
        ResultCase{"ValidatorFails", 1, kUnmappableMem, "mmap failed.\n"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.row); });

}  // namespace
}  // namespace qv::e2e
