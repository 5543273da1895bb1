#pragma once
// What the whole upgrade runs of the real upgrader on the simulated router
// share: the device images and packages of a scenario, the run itself, the
// kept upgrade log read as records, and the checks more than one suite makes.
#include <gtest/gtest.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/package_fixture.h"
#include "tests/support/expected_failure.h"
#include "tests/support/signing_keys.h"
#include "tests/support/upgrade_log.h"
#include "tools/devsim/testing/devsim.h"

namespace qv::e2e {

using qv::devsim::testing::Device;
using qv::devsim::testing::Report;
using qv::devsim::testing::RunResult;
using qv::devsim::testing::TargetCommandLine;
using qv::testing::UpgradeLogTexts;

inline const std::string kFixtures = QV_E2E_FIXTURES_DIR;
// The upgrader this build made, or the one named by QV_UPGRADER_UNDER_TEST
// (the installed-package check runs these rows on the packaged program).
inline std::string UpgraderUnderTest() {
  const char* chosen = std::getenv("QV_UPGRADER_UNDER_TEST");
  if (chosen == nullptr || *chosen == '\0') return QV_UPGRADER;
  std::fprintf(stderr, "upgrader under test: %s\n", chosen);
  return chosen;
}
inline const std::string kUpgrader = UpgraderUnderTest();

// Command texts of the two companion programs: devsim's fakes, found again
// by these texts at the hand-over.
inline const std::string kWatchdog = "fake-watchdog -t 5";
inline const std::string kStubbornWatchdog = "fake-watchdog --ignore-sigterm -t 5";
inline const std::string kLed = "fake-led --pattern upgrade";

inline constexpr uint64_t kRequired = 157286400;
inline constexpr uint64_t kMinimum = 52428800;
inline constexpr uint64_t kPlenty = 200ULL * 1024 * 1024;
inline constexpr uint64_t kBlock = 1024;  // the simulated flash's block size
inline constexpr uint64_t kPackageFloor = 20971520;
inline constexpr uint64_t kMiB = 1024 * 1024;

inline const std::string kEarlierRecord = "20240101 00:00:00 - Earlier run: kept across upgrades";

// ---------------------------------------------------------------------------
// The kept upgrade log, as records (read with UpgradeLogTexts).

// "TEXT#" matches TEXT followed by a decimal number, "TEXT*" TEXT followed
// by anything, "*TEXT" anything followed by TEXT; any other pattern matches
// itself only.
inline bool Matches(const std::string& pattern, const std::string& text) {
  if (!pattern.empty() && pattern.front() == '*') {
    const std::string suffix = pattern.substr(1);
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), std::string::npos, suffix) == 0;
  }
  if (!pattern.empty() && (pattern.back() == '#' || pattern.back() == '*')) {
    const std::string prefix = pattern.substr(0, pattern.size() - 1);
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    if (pattern.back() == '*') return true;
    const std::string number = text.substr(prefix.size());
    return !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
  }
  return pattern == text;
}

// Every record the run itself writes. The rows list these in order; records
// of the parts the run calls (package header, clean-up stages) are checked
// only where a row names them.
inline const std::vector<std::string> kRunRecords = {
    "Upg: V0.0.1: Beginning upgrade",
    "*: Both watchdog and led flasher are required",
    "Upgrade Error: Modem is not running valid origin version",
    "No cleanup run as already enough space",
    "Free space: #",
    "Required Free space: #",
    "Running cleanup to allow for upgrade",
    "Failed during OS cleanup",
    "Unable to sufficiently cleanup the OS",
    "Unable to locate upgrade file in ramdisk",
    "Unable to locate upgrade file",
    "Unable to parse file: *",
    "Unable to verify package signature: *",
    "Package signature verified: *",
    "Downgrade from *",
    "Remounted FS as zlib compression",
    "Remounted FS as non compression",
    "Unable to extract files: *",
    "Successful firmware upgrade\n",
    "Unsuccessful firmware upgrade\n",
    "Unable to move upgrade_log back to /var/log/",
    "Working copy /tmp/upgrade_log lost, kept log left as it was",
};

inline std::vector<std::string> RunRecords(const std::vector<std::string>& records) {
  std::vector<std::string> own;
  for (const std::string& record : records) {
    for (const std::string& pattern : kRunRecords) {
      if (Matches(pattern, record)) {
        own.push_back(record);
        break;
      }
    }
  }
  return own;
}

// ---------------------------------------------------------------------------
// Device images and packages.

enum class Origin { k19xxVersionFile, k19xxDigest, k1889, kUnknown };

inline const std::vector<std::string> kAutoStart = {"/sbin/qv_monitor", "/usr/sbin/qvsshd",
                                                    "/sbin/nvlogger"};

struct Scenario {
  Device device;
  std::vector<std::string> args{kWatchdog, kLed};
  unsigned packages = 0;
  std::string lastPackage;  // host copy of the package placed last
  // Shell commands run just before the upgrader, in the same shell.
  std::string beforeRun;

  // A router of the given origin with its three auto-start daemons (or only
  // their parked copies, as an interrupted run left them), the systemd files
  // a 1.8.8.9 run rewrites, a kept log with one earlier record and every
  // daemon the run stops.
  void Router(Origin origin, bool onlyParkedBinaries = false) {
    device.Directory("/etc").Directory("/home").Directory("/usr/bin").Directory("/var/log");
    device.File("/etc/sentinel", "x\n").File("/home/sentinel", "x\n");
    device.File("/var/log/upgrade_log", kEarlierRecord + "\n", 0644);
    for (const std::string& binary : kAutoStart) {
      device.File(onlyParkedBinaries ? binary + ".disabled" : binary, "#!/bin/sh\nexit 0\n", 0755);
    }
    device.File("/etc/systemd/system/default.target", "[Unit]\n");
    device.File("/etc/systemd/system/getty.target.wants/user@example.com", "[Unit]\n");
    device.File("/etc/motd", "release before the upgrade\n");
    switch (origin) {
      case Origin::k19xxVersionFile:
        device.File("/etc/qv_version", "1.9.5.0\n");
        device.HostFile("/usr/bin/vek", kFixtures + "/vek/vek-unknown");
        break;
      case Origin::k19xxDigest:
        device.HostFile("/usr/bin/vek", kFixtures + "/vek/vek-1.9-3");
        break;
      case Origin::k1889:
        device.HostFile("/usr/bin/vek", kFixtures + "/vek/vek-1.8.8.9-a");
        break;
      case Origin::kUnknown:
        device.HostFile("/usr/bin/vek", kFixtures + "/vek/vek-unknown");
        break;
    }
    device.Daemons().FastReset().FreeSpace(kPlenty);
  }

  // A package placed at `devicePath` for the next boot.
  void Package(const std::string& devicePath, qv::e2e::PackageSpec spec = {}) {
    if (spec.validatorPath.empty()) spec.validatorPath = kFixtures + "/fs-validator";
    if (spec.database.empty()) {
      spec.database = "version=1.9.6.0\nmotd=installed by the upgrade\nstatus=0\n";
    }
    const std::string host = device.ScratchDir() + "/package" + std::to_string(++packages);
    std::string error;
    ASSERT_TRUE(qv::e2e::MakePackage(host, spec, error)) << error;
    device.Put(devicePath, host);
    lastPackage = host;
  }

  // The package's owner changes the validator entry of the package last
  // placed at `devicePath` once the run has verified it, while it remounts
  // the root before extracting: in place, or in a changed copy renamed over
  // the path. The changed validator would create /etc/changed-validator-ran.
  void ChangeValidatorAfterVerification(const std::string& devicePath, bool renamedOver) {
    uint64_t offset = 0;
    ASSERT_TRUE(qv::e2e::EntryOffset(lastPackage, 3, offset));
    // Behind "#!/bin/sh\n", over the start of a long comment line.
    const std::string write = "printf 'touch /etc/changed-validator-ran #' | dd bs=1 seek=" +
                              std::to_string(offset + 10) + " conv=notrunc 2>/dev/null of=";
    ChangeAfterVerification(renamedOver
                                ? "cp " + devicePath + " /tmp/ramdisk/.swap && " + write +
                                      "/tmp/ramdisk/.swap && mv /tmp/ramdisk/.swap " + devicePath
                                : write + devicePath);
  }

  // Runs the shell command `change` once the run has verified the package,
  // while it remounts the root before extracting: a wrapper found before
  // devsim's mount stub on PATH does it once and hands on to the stub.
  void ChangeAfterVerification(const std::string& change) {
    device.File("/opt/attack/mount",
                "#!/bin/sh\n[ -e /tmp/.changed ] || { " + change +
                    " && touch /tmp/.changed; }\nexec /run/devsim/bin/mount \"$@\"\n",
                0755);
    beforeRun = "PATH=/opt/attack:$PATH; export PATH; ";
  }

  // The device trusts the test root (by default) and the package is signed
  // by `signer` ("signer", under the intermediate the block carries, or
  // "stranger", under another root).
  void TrustRoot(const std::string& anchor = "root.pem") {
    const auto& keys = qv::testing::SigningKeys::Get();
    ASSERT_TRUE(keys.Ok()) << "the openssl command could not make the test certificates";
    device.HostFile("/etc/qv_upgrade_trust.pem", keys / anchor);
  }
  static qv::e2e::PackageSpec SignedBy(const std::string& signer) {
    const auto& keys = qv::testing::SigningKeys::Get();
    qv::e2e::PackageSpec spec;
    spec.signCert = keys / (signer + ".pem");
    spec.signKey = keys / (signer + ".key");
    if (signer == "signer") spec.signChain = keys / "inter.pem";
    return spec;
  }
};

// A name that the purge keeps: "ud" and the present seconds.
inline std::string FreshTmpPackage() {
  return "/tmp/ud" + std::to_string(std::time(nullptr)) + ".bin";
}
inline const std::string kRamdiskPackage = "/tmp/ramdisk/ud1700000000.bin";

inline std::string ReadOr(Device& device, const std::string& path) {
  std::string content;
  return device.ReadFile(path, content) ? content : "<missing>";
}

// ---------------------------------------------------------------------------
// Checks shared by rows.

inline void ExpectBinariesInPlace(Device& device) {
  for (const std::string& binary : kAutoStart) {
    EXPECT_TRUE(device.Exists(binary)) << binary;
    EXPECT_FALSE(device.Exists(binary + ".disabled")) << binary;
  }
}

// The run went past the release check: daemons were killed and both
// companions were started and then stopped with SIGTERM.
inline void ExpectQuiescedAndHandedOver(const Report& report) {
  for (const char* daemon : {"qv_monitor", "rsyslogd", "openvpn", "msp-aztech"}) {
    EXPECT_EQ(report.SignalsOf(daemon), std::vector<int>{SIGKILL}) << daemon;
  }
  EXPECT_EQ(report.SignalsOf("service-manager"), std::vector<int>{SIGINT});
  EXPECT_EQ(report.SignalsOf("fake-watchdog"), std::vector<int>{SIGTERM});
  EXPECT_EQ(report.SignalsOf("fake-led"), std::vector<int>{SIGTERM});
}

// `program` ignored SIGTERM: SIGKILL followed it after the eleven one-second
// pauses of the kill wait.
inline void ExpectKilledAfterTheTermWait(const Report& report, const std::string& program) {
  EXPECT_EQ(report.SignalsOf(program), (std::vector<int>{SIGTERM, SIGKILL})) << program;
  uint64_t term = 0, kill = 0;
  for (const auto& signal : report.signals) {
    if (signal.program != program) continue;
    (signal.signal == SIGTERM ? term : kill) = signal.atMs;
  }
  EXPECT_GE(kill - term, 10500u) << program;
}

inline void ExpectInstalled(Device& device, const std::string& layout) {
  EXPECT_EQ(ReadOr(device, "/etc/fs-validator.ran"),
            layout + "/fs-validator " + layout + "/filesystem.db\n");
  EXPECT_EQ(ReadOr(device, "/etc/motd"), "installed by the upgrade\n");
  EXPECT_FALSE(device.Exists(layout + "/fs-validator"));
  EXPECT_FALSE(device.Exists(layout + "/filesystem.db"));
}

inline void ExpectNotInstalled(Device& device) {
  EXPECT_FALSE(device.Exists("/etc/fs-validator.ran"));
  EXPECT_EQ(ReadOr(device, "/etc/motd"), "release before the upgrade\n");
}

inline const std::vector<std::string> kBegin = {"Upg: V0.0.1: Beginning upgrade"};
inline const std::vector<std::string> kNoCleanup = {
    "No cleanup run as already enough space", "Free space: #", "Required Free space: 157286400"};

inline std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

inline const std::vector<std::string> kUncompressedThenZlib = {"Remounted FS as non compression",
                                                               "Remounted FS as zlib compression"};
inline const std::vector<std::string> kSuccess = {"Successful firmware upgrade\n"};

// The records of a whole run that needed no clean-up.
inline const std::vector<std::string> kWholeRun =
    Join({kBegin, kNoCleanup, kUncompressedThenZlib, kSuccess});

// ---------------------------------------------------------------------------
// Free space at the run's measurements.

// Which measurement a row places exactly.
enum class Figure {
  kNone,
  // The first measurement (step 12's, and the clean-up's opening one right
  // after it, when the clean-up runs).
  kFirst,
  // The clean-up's last measurement.
  kCleanupEnd,
};

inline std::string Listing(const std::vector<std::string>& texts) {
  std::string listing;
  for (const std::string& text : texts) listing += "  [" + text + "]\n";
  return listing;
}

inline void ExpectRecords(const std::vector<std::string>& actual,
                          const std::vector<std::string>& expected, const std::string& log) {
  bool same = actual.size() == expected.size();
  for (size_t i = 0; same && i < actual.size(); ++i) same = Matches(expected[i], actual[i]);
  EXPECT_TRUE(same) << "the run's records:\n"
                    << Listing(actual) << "expected:\n"
                    << Listing(expected) << "kept log:\n"
                    << log;
}

inline RunResult RunUpgrader(Scenario& scenario) {
  // From "/", as the device's upgrade scripts start it.
  const std::string command =
      "cd / && " + scenario.beforeRun + "exec " + TargetCommandLine(kUpgrader, scenario.args);
  return scenario.device.Shell(command);
}

// ---------------------------------------------------------------------------
// The table.

struct Row {
  const char* name;
  std::function<void(Scenario&)> setup;
  std::vector<std::string> log;       // the run's own records, in order
  std::vector<std::string> commands;  // stub commands, in order
  std::function<void(Scenario&, const RunResult&)> check;
  // A measurement that must show exactly `figureValue` bytes free.
  Figure figure = Figure::kNone;
  uint64_t figureValue = 0;
  bool powerCut = false;
};

void PrintTo(const Row& row, std::ostream* os);

// The row of the run table named `name`, or of the clean-up's own table;
// null when there is none.
const Row* FindRow(const std::string& name);

// Shell commands that take the device's /dev/mem away (devsim mounts it;
// the host's own umount, not the recording stub, unmounts it) or replace it
// by a device that cannot be mapped, so that the watchdog cannot be armed.
inline constexpr const char* kNoMem = "/usr/bin/umount /dev/mem && rm -f /dev/mem";
inline constexpr const char* kUnmappableMem =
    "/usr/bin/umount /dev/mem && rm -f /dev/mem && "
    "mknod /dev/mem c 1 3";

// Runs `scenario`'s upgrader and checks that it left as a package that
// does not verify, with `reason` in its record, and ran no validator.
inline void ExpectRefusedSignature(Scenario& scenario, const std::string& reason) {
  const RunResult run = RunUpgrader(scenario);
  ASSERT_TRUE(run.report.valid) << run.report.parseError << "\n" << run.errors;
  EXPECT_TRUE(run.report.Reset());
  const std::string log = ReadOr(scenario.device, "/var/log/upgrade_log");
  ExpectRecords(RunRecords(UpgradeLogTexts(log)),
                Join({kBegin, kNoCleanup, {"Unable to verify package signature: " + reason}}), log);
  EXPECT_TRUE(run.report.CommandLines().empty());
  ExpectBinariesInPlace(scenario.device);
  EXPECT_TRUE(scenario.device.Exists("/etc/upgrade_started"));
  ExpectQuiescedAndHandedOver(run.report);
  ExpectNotInstalled(scenario.device);
}

// A test's name from its row and its shell.
struct RowAndShell {
  template <typename ParamInfo>
  std::string operator()(const ParamInfo& paramInfo) const {
    return std::string(std::get<0>(paramInfo.param).name) +
           (std::get<1>(paramInfo.param) ? "_BusyBox" : "_HostTools");
  }
};
inline constexpr RowAndShell kRowAndShell{};

#ifdef QV_E2E_SHORT_SWEEP
inline constexpr bool kShortSweep = true;
#else
inline constexpr bool kShortSweep = false;
#endif

// The kept log begins with the earlier record, holds it once, and then this
// run's own records, `expected`.
inline void ExpectKeptLog(Scenario& s, const std::vector<std::string>& expected) {
  const std::string log = ReadOr(s.device, "/var/log/upgrade_log");
  const std::vector<std::string> records = UpgradeLogTexts(log);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front(), kEarlierRecord.substr(20));
  EXPECT_EQ(std::count(records.begin(), records.end(), kEarlierRecord.substr(20)), 1) << log;
  ExpectRecords(RunRecords(records), expected, log);
}

// Its whole installation: the validator ran, the marker is gone, the
// binaries are back and the kept log holds the run's records.
inline void ExpectWholeInstallation(Scenario& s) {
  ExpectInstalled(s.device, "/home/tmp");
  EXPECT_FALSE(s.device.Exists("/etc/upgrade_started"));
  ExpectBinariesInPlace(s.device);
  ExpectKeptLog(s, kWholeRun);
}

inline void ExpectInstalledAndReset(Scenario& s, const RunResult& run) {
  EXPECT_EQ(run.report.resetCause, "watchdog") << run.report.result << "\n" << run.errors;
  ExpectWholeInstallation(s);
}

struct FaultRow {
  const char* name;
  std::function<void(Scenario&)> setup;
  std::function<void(Scenario&, const RunResult&)> check;
  // Set while a later fix still has to make the row pass: why it fails. The
  // row runs all the same and fails the test once it passes.
  const char* expectedToFail = nullptr;
};

void PrintTo(const FaultRow& row, std::ostream* os);

// Runs one row with the host's tools or BusyBox's and checks it; a row
// marked expected to fail runs with its result inverted.
inline void RunRow(const FaultRow& row, bool busybox) {
  const auto runRow = [&] {
    Scenario scenario;
    row.setup(scenario);
    if (::testing::Test::HasFatalFailure()) return;
    scenario.device.Busybox(busybox);
    const RunResult run = RunUpgrader(scenario);
    ASSERT_TRUE(run.report.valid) << run.report.parseError << "\n" << run.errors;
    row.check(scenario, run);
  };
  if (row.expectedToFail == nullptr) {
    runRow();
  } else {
    qv::testing::ExpectToFail(row.expectedToFail, runRow);
  }
}

// The shortened rounds run each row with the host's tools only.
inline std::vector<bool> FaultShells() {
  return kShortSweep ? std::vector<bool>{false} : std::vector<bool>{false, true};
}

}  // namespace qv::e2e
