#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/upgrade_scenario.h"
#include "tests/support/device_required.h"
#include "tests/support/signing_cases.h"

namespace qv::testing {
void PrintTo(const SigningCase& c, std::ostream* os) { *os << c.name; }
}  // namespace qv::testing

namespace qv::e2e {
namespace {

// The signing-policy table on the device: each block, made by the openssl
// command, installs or is refused with the reason udpack verify --trust gives
// for it (tests/udpack), and a refused one never runs its validator.
class SigningPolicyRun
    : public ::testing::TestWithParam<std::tuple<qv::testing::SigningCase, bool>> {};

TEST_P(SigningPolicyRun, DeviceDecidesAsTheTableSays) {
  QV_DEVSIM_REQUIRE();
  const qv::testing::SigningCase& c = std::get<0>(GetParam());
  Scenario scenario;
  scenario.Router(Origin::k19xxDigest);
  scenario.TrustRoot(c.trust);
  qv::e2e::PackageSpec spec;
  spec.opensslSigns = &c;
  scenario.Package(kRamdiskPackage, spec);
  if (::testing::Test::HasFatalFailure()) return;
  scenario.device.Busybox(std::get<1>(GetParam()));
  if (c.reason != nullptr) {
    ExpectRefusedSignature(scenario, c.reason);
    return;
  }
  const RunResult run = RunUpgrader(scenario);
  ASSERT_TRUE(run.report.valid) << run.report.parseError << "\n" << run.errors;
  const std::string log = ReadOr(scenario.device, "/var/log/upgrade_log");
  ExpectRecords(
      RunRecords(UpgradeLogTexts(log)),
      Join(
          {kBegin, kNoCleanup, {"Package signature verified: *"}, kUncompressedThenZlib, kSuccess}),
      log);
  ExpectInstalled(scenario.device, "/home/tmp");
}

INSTANTIATE_TEST_SUITE_P(Policy, SigningPolicyRun,
                         ::testing::Combine(::testing::ValuesIn(qv::testing::SigningCases()),
                                            ::testing::Bool()),
                         kRowAndShell);

}  // namespace
}  // namespace qv::e2e
