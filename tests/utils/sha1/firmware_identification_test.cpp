// Release identification from /etc/qv_version and /usr/bin/vek, inside the
// simulated device (both are fixed paths). The reference stand-ins for
// /usr/bin/vek are the ones whose digests the default release list holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/device_required.h"
#include "tests/support/device_script.h"
#include "tests/support/upgrade_log.h"
#include "tools/devsim/testing/devsim.h"

namespace {

using qv::devsim::testing::Device;
using qv::devsim::testing::RunResult;
using qv::testing::UpgradeLogTexts;

const std::string kFixtures = QV_VEK_FIXTURES_DIR;
constexpr const char* kOpenFailure = "Unable to open \"/usr/bin/vek\": Error 2";

// The probe's command, runnable in a shell line of the device.
std::string Probe() { return qv::devsim::testing::TargetCommandLine(QV_FIRMWARE_PROBE); }

struct Outcome {
  std::string output;    // the probe's standard output
  int openFailures = 0;  // upgrade-log records of the unreadable program file
};

Outcome RunProbe(Device& device) {
  const qv::testing::DeviceRun run = qv::testing::RunScript(device, Probe());
  Outcome outcome;
  for (const std::string& line : run.output) outcome.output += line + "\n";
  const std::string failure = kOpenFailure;
  for (const std::string& text : UpgradeLogTexts(run.log)) {
    if (text.size() >= failure.size() &&
        text.compare(text.size() - failure.size(), std::string::npos, failure) == 0) {
      ++outcome.openFailures;
    }
  }
  return outcome;
}

struct VersionCase {
  const char* name;
  const char* versionFile;  // nullptr: none
  const char* program;      // fixture installed as /usr/bin/vek; nullptr: none
  const char* output;
  // The 1889 check always hashes; a second failure means the 19xx check
  // hashed the missing program too.
  int openFailures;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class FirmwareIdentification : public ::testing::TestWithParam<VersionCase> {};

TEST_P(FirmwareIdentification, ReadsTheVersionFileThenFallsBackToDigests) {
  QV_DEVSIM_REQUIRE();
  const VersionCase& c = GetParam();
  Device device;
  device.Directory("/usr/bin").Directory("/etc");
  if (c.versionFile != nullptr) device.File("/etc/qv_version", c.versionFile);
  if (c.program != nullptr) device.HostFile("/usr/bin/vek", kFixtures + "/" + c.program);
  const Outcome outcome = RunProbe(device);
  EXPECT_EQ(outcome.output, c.output);
  EXPECT_EQ(outcome.openFailures, c.openFailures);
}

const VersionCase kVersionCases[] = {
    {"FirstLineIsTheBranchStart", "1.9.5.0\n", nullptr,
     "Found version file\nLine: 1.9.5.0\n1889=0 19xx=1\n", 1},
    {"SecondLineQualifies", "1.9.4.9\n1.9.6.0\n", nullptr,
     "Found version file\nLine: 1.9.4.9\nLine: 1.9.6.0\n1889=0 19xx=1\n", 1},
    {"NotAVersionThenAnUnterminatedOne", "release\n1.9.5.1", nullptr,
     "Found version file\nLine: release\nLine: 1.9.5.1\n1889=0 19xx=1\n", 1},
    {"OtherBranchFallsBackToDigests", "1.10.0.0\n", "vek-1.9-4",
     "Found version file\nLine: 1.10.0.0\nChecking Hash Files\n1889=0 19xx=1\n", 0},
    {"OlderLineFallsBackToDigests", "1.8.8.9\n", "vek-unknown",
     "Found version file\nLine: 1.8.8.9\nChecking Hash Files\n1889=0 19xx=0\n", 0},
    {"EmptyLineEndsTheScan", "\n1.9.6.0\n", nullptr,
     "Found version file\nChecking Hash Files\n1889=0 19xx=0\n", 2},
    {"NoVersionFileNorProgram", nullptr, nullptr, "Checking Hash Files\n1889=0 19xx=0\n", 2},
    {"A1889ProgramIsNot19xx", nullptr, "vek-1.8.8.9-b", "Checking Hash Files\n1889=1 19xx=0\n", 0},
};

INSTANTIATE_TEST_SUITE_P(VersionFiles, FirmwareIdentification, ::testing::ValuesIn(kVersionCases),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// Every build in the default release list is recognised as its own release
// line and as no other: the list and the stand-ins the tests ship agree.
TEST(FirmwareIdentificationDigests, EveryListedBuildIsRecognised) {
  QV_DEVSIM_REQUIRE();
  struct Build {
    const char* fixture;
    const char* flags;
  };
  const Build builds[] = {
      {"vek-1.8.8.9-a", "1889=1 19xx=0"}, {"vek-1.8.8.9-b", "1889=1 19xx=0"},
      {"vek-1.9-1", "1889=0 19xx=1"},     {"vek-1.9-2", "1889=0 19xx=1"},
      {"vek-1.9-3", "1889=0 19xx=1"},     {"vek-1.9-4", "1889=0 19xx=1"},
      {"vek-1.9-5", "1889=0 19xx=1"},     {"vek-1.9-6", "1889=0 19xx=1"},
      {"vek-1.9-7", "1889=0 19xx=1"},     {"vek-unknown", "1889=0 19xx=0"},
  };
  // One boot: each build in turn becomes /usr/bin/vek.
  std::string script = "mkdir -p /usr/bin";
  std::string expected;
  for (const Build& build : builds) {
    script +=
        "; cp '" + kFixtures + "/" + build.fixture + "' /usr/bin/vek; " + Probe() + " | tail -n 1";
    expected += std::string(build.flags) + "\n";
  }
  Device device;
  const RunResult run = device.Shell(script);
  EXPECT_EQ(run.output, expected) << run.errors;
}

}  // namespace
