// Whole upgrade runs of the real upgrader on the simulated router: each row
// is a device image and its packages, the records the run must leave in the
// kept upgrade log (time stamps aside), the stub commands it must run, and
// the state and report it must leave behind. Every row runs once with the
// host's tools and once with BusyBox's.
#include <gtest/gtest.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/package_fixture.h"
#include "tests/support/device_required.h"
#include "tests/support/expected_failure.h"
#include "tests/support/local_user.h"
#include "tests/support/signing_cases.h"
#include "tests/support/signing_keys.h"
#include "tests/support/upgrade_log.h"
#include "tools/devsim/testing/devsim.h"
#include "utils/tmp_paths.h"

namespace {

using qv::devsim::testing::Device;
using qv::devsim::testing::Report;
using qv::devsim::testing::RunResult;
using qv::devsim::testing::TargetCommandLine;
using qv::testing::UpgradeLogTexts;

const std::string kFixtures = QV_E2E_FIXTURES_DIR;
// The upgrader this build made, or the one named by QV_UPGRADER_UNDER_TEST
// (the installed-package check runs these rows on the packaged program).
std::string UpgraderUnderTest() {
  const char* chosen = std::getenv("QV_UPGRADER_UNDER_TEST");
  if (chosen == nullptr || *chosen == '\0') return QV_UPGRADER;
  std::fprintf(stderr, "upgrader under test: %s\n", chosen);
  return chosen;
}
const std::string kUpgrader = UpgraderUnderTest();

// Command texts of the two companion programs: devsim's fakes, found again
// by these texts at the hand-over.
const std::string kWatchdog = "fake-watchdog -t 5";
const std::string kStubbornWatchdog = "fake-watchdog --ignore-sigterm -t 5";
const std::string kLed = "fake-led --pattern upgrade";

constexpr uint64_t kRequired = 157286400;
constexpr uint64_t kMinimum = 52428800;
constexpr uint64_t kPlenty = 200ULL * 1024 * 1024;
constexpr uint64_t kBlock = 1024;  // the simulated flash's block size
constexpr uint64_t kPackageFloor = 20971520;
constexpr uint64_t kMiB = 1024 * 1024;

const std::string kEarlierRecord = "20240101 00:00:00 - Earlier run: kept across upgrades";

// ---------------------------------------------------------------------------
// The kept upgrade log, as records (read with UpgradeLogTexts).

// "TEXT#" matches TEXT followed by a decimal number, "TEXT*" TEXT followed
// by anything, "*TEXT" anything followed by TEXT; any other pattern matches
// itself only.
bool Matches(const std::string& pattern, const std::string& text) {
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
    return !number.empty() &&
           number.find_first_not_of("0123456789") == std::string::npos;
  }
  return pattern == text;
}

// Every record the run itself writes. The rows list these in order; records
// of the parts the run calls (package header, clean-up stages) are checked
// only where a row names them.
const std::vector<std::string> kRunRecords = {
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

std::vector<std::string> RunRecords(const std::vector<std::string>& records) {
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

const std::vector<std::string> kAutoStart = {"/sbin/qv_monitor", "/usr/sbin/qvsshd",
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
std::string FreshTmpPackage() { return "/tmp/ud" + std::to_string(std::time(nullptr)) + ".bin"; }
const std::string kRamdiskPackage = "/tmp/ramdisk/ud1700000000.bin";
// Any entry so named is kept, package or not. The test's start time: the
// purge runs seconds later, in the same block of 1000 or the next.
std::string FreshName() {
  static const std::string name = "/tmp/ud" + std::to_string(std::time(nullptr)) + "-fresh";
  return name;
}

// A host file of `size` zero bytes (sparse), for an entry too large to hold
// in memory.
std::string SparseHostFile(Device& device, const std::string& name, uint64_t size) {
  const std::string path = device.ScratchDir() + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc).close();
  EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
  return path;
}

std::string ReadOr(Device& device, const std::string& path) {
  std::string content;
  return device.ReadFile(path, content) ? content : "<missing>";
}

// A kept log of 2001 records, longer than the room a row leaves for a second
// copy of it.
const std::string& LongKeptLog() {
  static const std::string log = [] {
    std::string text = kEarlierRecord + "\n";
    for (int i = 0; i < 2000; ++i) {
      text += "20240101 00:00:01 - Earlier run: record " + std::to_string(i) +
              std::string(60, '.') + "\n";
    }
    return text;
  }();
  return log;
}

// ---------------------------------------------------------------------------
// Checks shared by rows.

void ExpectBinariesInPlace(Device& device) {
  for (const std::string& binary : kAutoStart) {
    EXPECT_TRUE(device.Exists(binary)) << binary;
    EXPECT_FALSE(device.Exists(binary + ".disabled")) << binary;
  }
}

// The run went past the release check: daemons were killed and both
// companions were started and then stopped with SIGTERM.
void ExpectQuiescedAndHandedOver(const Report& report) {
  for (const char* daemon : {"qv_monitor", "rsyslogd", "openvpn", "msp-aztech"}) {
    EXPECT_EQ(report.SignalsOf(daemon), std::vector<int>{SIGKILL}) << daemon;
  }
  EXPECT_EQ(report.SignalsOf("service-manager"), std::vector<int>{SIGINT});
  EXPECT_EQ(report.SignalsOf("fake-watchdog"), std::vector<int>{SIGTERM});
  EXPECT_EQ(report.SignalsOf("fake-led"), std::vector<int>{SIGTERM});
}

// The run stopped before the daemons: none was killed, no companion ran.
void ExpectNothingStopped(const Report& report) {
  for (const char* daemon : {"qv_monitor", "rsyslogd", "msp-aztech"}) {
    EXPECT_TRUE(report.SignalsOf(daemon).empty()) << daemon;
  }
  EXPECT_TRUE(report.SignalsOf("fake-watchdog").empty());
  EXPECT_TRUE(report.SignalsOf("fake-led").empty());
}

void ExpectInstalled(Device& device, const std::string& layout) {
  EXPECT_EQ(ReadOr(device, "/etc/fs-validator.ran"),
            layout + "/fs-validator " + layout + "/filesystem.db\n");
  EXPECT_EQ(ReadOr(device, "/etc/motd"), "installed by the upgrade\n");
  EXPECT_FALSE(device.Exists(layout + "/fs-validator"));
  EXPECT_FALSE(device.Exists(layout + "/filesystem.db"));
}

void ExpectNotInstalled(Device& device) {
  EXPECT_FALSE(device.Exists("/etc/fs-validator.ran"));
  EXPECT_EQ(ReadOr(device, "/etc/motd"), "release before the upgrade\n");
}

const std::vector<std::string> kBegin = {"Upg: V0.0.1: Beginning upgrade"};
const std::vector<std::string> kNoCleanup = {"No cleanup run as already enough space",
                                             "Free space: #", "Required Free space: 157286400"};

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const std::vector<std::string> kInstall19xxCommands = {
    "mount -o remount,compr=none /", "umount /tmp/ramdisk/", "mount -o remount,compr=zlib /",
    "systemctl preset-all", "systemctl mask user@example.com"};
const std::vector<std::string> kUncompressedThenZlib = {"Remounted FS as non compression",
                                                        "Remounted FS as zlib compression"};
const std::vector<std::string> kSuccess = {"Successful firmware upgrade\n"};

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

uint64_t FigureIn(const std::vector<std::string>& records, Figure figure) {
  uint64_t value = 0;
  for (const std::string& record : records) {
    for (const char* pattern : {"Free space: #", "FreeSpace: #"}) {
      if (!Matches(pattern, record)) continue;
      if (figure == Figure::kCleanupEnd && pattern[4] == ' ') continue;
      value = std::stoull(record.substr(std::string(pattern).size() - 1));
      if (figure == Figure::kFirst) return value;
    }
  }
  return value;
}

std::string Listing(const std::vector<std::string>& texts) {
  std::string listing;
  for (const std::string& text : texts) listing += "  [" + text + "]\n";
  return listing;
}

void ExpectRecords(const std::vector<std::string>& actual,
                   const std::vector<std::string>& expected, const std::string& log) {
  bool same = actual.size() == expected.size();
  for (size_t i = 0; same && i < actual.size(); ++i) same = Matches(expected[i], actual[i]);
  EXPECT_TRUE(same) << "the run's records:\n"
                    << Listing(actual) << "expected:\n"
                    << Listing(expected) << "kept log:\n"
                    << log;
}

RunResult RunUpgrader(Scenario& scenario) {
  // From "/", as the device's upgrade scripts start it.
  const std::string command =
      "cd / && " + scenario.beforeRun + "exec " + TargetCommandLine(kUpgrader, scenario.args);
  return scenario.device.Shell(command);
}

// Files of the static, extra-program and log stages of the clean-up.
const char* const kRemovedByTheCleanup[] = {"/web/config/ifaces-dmz.asp", "/usr/sbin/bgpd",
                                            "/usr/share/glib-2.0/schemas/gschemas.compiled"};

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

const Row kRows[] = {
    {"UsageFailure",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.args = {kWatchdog};
     },
     {kBegin[0], kUpgrader + ": Both watchdog and led flasher are required"},
     {},
     [](Scenario& s, const RunResult& run) {
       // Nothing was parked, marked or stopped; the hand-over still armed the
       // watchdog, searching for two empty command texts.
       ExpectBinariesInPlace(s.device);
       EXPECT_FALSE(s.device.Exists("/etc/upgrade_started"));
       ExpectNothingStopped(run.report);
       EXPECT_TRUE(run.report.SignalsOf("service-manager").empty());
       EXPECT_NE(run.output.find("Util: no command specified\nUtil: no command specified\n"),
                 std::string::npos)
           << run.output;
     }},

    {"UnrecognisedReleaseRestoresBinaries",
     [](Scenario& s) {
       s.Router(Origin::kUnknown);
       s.Package(kRamdiskPackage);
     },
     {kBegin[0], "Upgrade Error: Modem is not running valid origin version"},
     {},
     [](Scenario& s, const RunResult& run) {
       ExpectBinariesInPlace(s.device);
       EXPECT_TRUE(s.device.Exists("/etc/upgrade_started"));
       ExpectNothingStopped(run.report);
       EXPECT_EQ(run.report.SyslogMessages(LOG_ERR),
                 std::vector<std::string>{
                     "Upgrade Error: Modem is not running valid origin version"});
       // The service manager stays held until the reset.
       EXPECT_EQ(run.report.SignalsOf("service-manager"), std::vector<int>{SIGINT});
       ExpectNotInstalled(s.device);
     }},

    {"CleanupShortOfTheMinimum",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
     },
     {kBegin[0], "Running cleanup to allow for upgrade", "Unable to sufficiently cleanup the OS"},
     {},
     [](Scenario& s, const RunResult& run) {
       ExpectBinariesInPlace(s.device);
       EXPECT_TRUE(s.device.Exists("/etc/upgrade_started"));
       ExpectQuiescedAndHandedOver(run.report);
       ExpectNotInstalled(s.device);
     },
     Figure::kCleanupEnd,
     kMinimum - kBlock},

    {"CleanupReachingTheMinimumGoesOn",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
     },
     Join({kBegin,
           {"Running cleanup to allow for upgrade", "Remounted FS as zlib compression"},
           kSuccess}),
     {"mount -o remount,compr=zlib /", "umount /tmp/ramdisk/", "systemctl preset-all",
      "systemctl mask user@example.com"},
     [](Scenario& s, const RunResult&) { ExpectInstalled(s.device, "/home/tmp"); },
     Figure::kCleanupEnd,
     kMinimum},

    {"NoPackage",
     [](Scenario& s) { s.Router(Origin::k19xxDigest); },
     Join({kBegin,
           kNoCleanup,
           {"Unable to locate upgrade file in ramdisk", "Unable to locate upgrade file"}}),
     {},
     [](Scenario& s, const RunResult& run) {
       ExpectBinariesInPlace(s.device);
       EXPECT_TRUE(s.device.Exists("/etc/upgrade_started"));
       ExpectQuiescedAndHandedOver(run.report);
     }},

    {"PackageThatDoesNotVerify",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       qv::e2e::PackageSpec spec;
       spec.corrupt = true;
       s.Package(kRamdiskPackage, spec);
     },
     Join({kBegin, kNoCleanup, {"Unable to parse file: Inner header MD5 check failed"}}),
     {},
     [](Scenario& s, const RunResult& run) {
       ExpectBinariesInPlace(s.device);
       EXPECT_TRUE(s.device.Exists("/etc/upgrade_started"));
       ExpectQuiescedAndHandedOver(run.report);
       ExpectNotInstalled(s.device);
     }},

    {"Release19xxSucceeds",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
     },
     Join({kBegin, kNoCleanup, kUncompressedThenZlib, kSuccess}), kInstall19xxCommands,
     [](Scenario& s, const RunResult& run) {
       ExpectInstalled(s.device, "/home/tmp");
       EXPECT_FALSE(s.device.Exists("/etc/upgrade_started"));
       ExpectBinariesInPlace(s.device);
       ExpectQuiescedAndHandedOver(run.report);
       // The 1.9 layout leaves the systemd files to the presets.
       EXPECT_TRUE(s.device.Exists("/etc/systemd/system/default.target"));
       // The extraction directory was marked for compressed storage.
       const RunResult attributes = s.device.Inspect({"lsattr", "-d", "/home/tmp"});
       EXPECT_EQ(attributes.output.find('c'), 8u) << attributes.output;
     }},

    {"ExtractionDirectoryOfAnotherUserIsTakenOver",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
       // Left by someone else, writable for all, without the sticky bit: its
       // owner could swap the validator between extraction and run.
       s.device.Directory("/home/tmp", 0777);
       s.beforeRun = "chown 1000:1000 /home/tmp && chmod 0777 /home/tmp && ";
     },
     Join({kBegin, kNoCleanup, kUncompressedThenZlib, kSuccess}), kInstall19xxCommands,
     [](Scenario& s, const RunResult&) {
       ExpectInstalled(s.device, "/home/tmp");
       const RunResult owner = s.device.Inspect({"stat", "-c", "%u %a", "/home/tmp"});
       EXPECT_EQ(owner.output, "0 1777\n");
     }},

    {"KeptLogThatIsALinkKeepsItsHistory",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.device.File("/data/log/upgrade_log", kEarlierRecord + "\n", 0644);
       s.device.Symlink("/var/log/upgrade_log", "/data/log/upgrade_log");
       s.Package(kRamdiskPackage);
     },
     Join({kBegin, kNoCleanup, kUncompressedThenZlib, kSuccess}), kInstall19xxCommands,
     [](Scenario& s, const RunResult&) {
       ExpectInstalled(s.device, "/home/tmp");
       EXPECT_EQ(s.device.Inspect({"readlink", "/var/log/upgrade_log"}).output, "/data/log/upgrade_log\n");
     }},

    {"ExtractionDirectoryThatIsALinkIsReplacedAndNothingIsRemovedThroughIt",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.device.File("/etc/filesystem.db", "kept\n");
       s.device.File("/etc/fs-validator", "kept\n");
       s.device.Symlink("/home/tmp", "/etc");
       s.Package(kRamdiskPackage);
     },
     Join({kBegin, kNoCleanup, kUncompressedThenZlib, kSuccess}), kInstall19xxCommands,
     [](Scenario& s, const RunResult&) {
       ExpectInstalled(s.device, "/home/tmp");
       EXPECT_EQ(ReadOr(s.device, "/etc/filesystem.db"), "kept\n");
       EXPECT_EQ(ReadOr(s.device, "/etc/fs-validator"), "kept\n");
       EXPECT_EQ(s.device.Inspect({"stat", "-c", "%F", "/home/tmp"}).output, "directory\n");
     }},

    {"Release19xxByVersionFileSucceeds",
     [](Scenario& s) {
       s.Router(Origin::k19xxVersionFile);
       s.Package(kRamdiskPackage);
     },
     Join({kBegin, kNoCleanup, kUncompressedThenZlib, kSuccess}), kInstall19xxCommands,
     [](Scenario& s, const RunResult&) {
       ExpectInstalled(s.device, "/home/tmp");
       EXPECT_EQ(ReadOr(s.device, "/etc/qv_version"), "1.9.6.0\n");
     }},

    {"Release1889Succeeds",
     [](Scenario& s) {
       s.Router(Origin::k1889);
       s.Package(kRamdiskPackage);
     },
     Join({kBegin, kNoCleanup, kUncompressedThenZlib, kSuccess}),
     {"mount -o remount,compr=none /", "umount /tmp/ramdisk/", "mount -o remount,compr=zlib /"},
     [](Scenario& s, const RunResult& run) {
       ExpectInstalled(s.device, "/tmp");
       EXPECT_FALSE(s.device.Exists("/etc/upgrade_started"));
       ExpectBinariesInPlace(s.device);
       ExpectQuiescedAndHandedOver(run.report);
       EXPECT_FALSE(s.device.Exists("/etc/systemd/system/default.target"));
       EXPECT_FALSE(s.device.Exists("/etc/systemd/system/getty.target.wants/user@example.com"));
       const RunResult link =
           s.device.Inspect({"readlink", "/etc/systemd/system/user@example.com"});
       EXPECT_EQ(link.output, "/dev/null\n");
     }},

    {"ValidatorFails",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       qv::e2e::PackageSpec spec;
       spec.database = "version=1.9.6.0\nmotd=installed by the upgrade\nstatus=3\n";
       s.Package(kRamdiskPackage, spec);
     },
     Join({kBegin, kNoCleanup, kUncompressedThenZlib, {"Unsuccessful firmware upgrade\n"}}),
     kInstall19xxCommands,
     [](Scenario& s, const RunResult&) {
       EXPECT_TRUE(s.device.Exists("/etc/upgrade_started"));
       ExpectBinariesInPlace(s.device);
       EXPECT_FALSE(s.device.Exists("/home/tmp/fs-validator"));
     }},

    {"ExtractionFails",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       qv::e2e::PackageSpec spec;
       spec.entries = 4;  // no database entry
       s.Package(kRamdiskPackage, spec);
     },
     Join({kBegin,
           kNoCleanup,
           {"Remounted FS as non compression"},
           {"Unable to extract files: Invalid offset"}}),
     // The package stays and the RAM disk stays mounted; no validator runs.
     {"mount -o remount,compr=none /", "systemctl preset-all", "systemctl mask user@example.com"},
     [](Scenario& s, const RunResult&) {
       EXPECT_TRUE(s.device.Exists("/etc/upgrade_started"));
       ExpectBinariesInPlace(s.device);
       ExpectNotInstalled(s.device);
     }},

    {"ValidatorChangedAfterVerificationIsNeverRun",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
       s.ChangeValidatorAfterVerification(kRamdiskPackage, /*renamedOver=*/false);
     },
     Join({kBegin,
           kNoCleanup,
           {"Remounted FS as non compression"},
           {"Unable to extract files: Entry 3 of /tmp/ramdisk//ud1700000000.bin changed after "
            "verification"}}),
     {"mount -o remount,compr=none /", "systemctl preset-all", "systemctl mask user@example.com"},
     [](Scenario& s, const RunResult&) {
       EXPECT_FALSE(s.device.Exists("/etc/changed-validator-ran"));
       ExpectNotInstalled(s.device);
       // The changed copy is not left where the validator is taken from.
       EXPECT_FALSE(s.device.Exists("/home/tmp/fs-validator"));
       EXPECT_TRUE(s.device.Exists("/etc/upgrade_started"));
       ExpectBinariesInPlace(s.device);
     }},

    {"PackageRenamedOverAfterVerificationIsNotRead",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
       s.ChangeValidatorAfterVerification(kRamdiskPackage, /*renamedOver=*/true);
     },
     Join({kBegin, kNoCleanup, kUncompressedThenZlib, kSuccess}), kInstall19xxCommands,
     [](Scenario& s, const RunResult& run) {
       // The verified validator was extracted from the file that was verified.
       EXPECT_FALSE(s.device.Exists("/etc/changed-validator-ran"));
       ExpectInstalled(s.device, "/home/tmp");
       // That file was let go before the RAM disk was unmounted.
       EXPECT_EQ(run.errors.find("umount:"), std::string::npos) << run.errors;
     }},

    {"SignedPackageOnATrustingDeviceInstalls",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.TrustRoot();
       s.Package(kRamdiskPackage, Scenario::SignedBy("signer"));
     },
     Join({kBegin,
           kNoCleanup,
           {"Package signature verified: CN=Release Signer,O=Maker"},
           kUncompressedThenZlib,
           kSuccess}),
     kInstall19xxCommands,
     [](Scenario& s, const RunResult&) {
       ExpectInstalled(s.device, "/home/tmp");
       EXPECT_FALSE(s.device.Exists("/etc/upgrade_started"));
     }},

    {"SignedPackageOnADeviceWithoutTrustInstallsAsAnUnsignedOne",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage, Scenario::SignedBy("stranger"));
     },
     Join({kBegin, kNoCleanup, kUncompressedThenZlib, kSuccess}), kInstall19xxCommands,
     [](Scenario& s, const RunResult&) { ExpectInstalled(s.device, "/home/tmp"); }},

    {"OlderReleaseWithTheAllowanceInstallsOnce",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       // The newest release the version file names is the installed one.
       s.device.File("/etc/qv_version", "1.9.4.9\n1.9.6.1\n");
       s.device.File("/etc/qv_upgrade_allow_downgrade", "");
       s.TrustRoot();
       s.Package(kRamdiskPackage, Scenario::SignedBy("signer"));
     },
     Join({kBegin,
           kNoCleanup,
           {"Downgrade from 1.9.6.1 to 1.9.6.0 allowed once by /etc/qv_upgrade_allow_downgrade",
            "Package signature verified: CN=Release Signer,O=Maker"},
           kUncompressedThenZlib,
           kSuccess}),
     kInstall19xxCommands,
     [](Scenario& s, const RunResult&) {
       ExpectInstalled(s.device, "/home/tmp");
       EXPECT_FALSE(s.device.Exists("/etc/qv_upgrade_allow_downgrade"));
     }},

    {"OlderReleaseOnADeviceWithoutTrustInstalls",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.device.File("/etc/qv_version", "1.9.6.1\n");
       s.Package(kRamdiskPackage);
     },
     Join({kBegin, kNoCleanup, kUncompressedThenZlib, kSuccess}), kInstall19xxCommands,
     [](Scenario& s, const RunResult&) { ExpectInstalled(s.device, "/home/tmp"); }},

    {"SignedValidatorChangedAfterVerificationIsNeverRun",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.TrustRoot();
       s.Package(kRamdiskPackage, Scenario::SignedBy("signer"));
       s.ChangeValidatorAfterVerification(kRamdiskPackage, /*renamedOver=*/false);
     },
     Join({kBegin,
           kNoCleanup,
           {"Package signature verified: CN=Release Signer,O=Maker",
            "Remounted FS as non compression",
            "Unable to extract files: Entry 3 of /tmp/ramdisk//ud1700000000.bin changed after "
            "verification"}}),
     {"mount -o remount,compr=none /", "systemctl preset-all", "systemctl mask user@example.com"},
     [](Scenario& s, const RunResult&) {
       EXPECT_FALSE(s.device.Exists("/etc/changed-validator-ran"));
       ExpectNotInstalled(s.device);
       EXPECT_FALSE(s.device.Exists("/home/tmp/fs-validator"));
     }},

    {"PackageOf20MiBIsNotAPackage",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       qv::e2e::PackageSpec spec;
       spec.fileSize = kPackageFloor;
       s.Package(kRamdiskPackage, spec);
     },
     Join({kBegin,
           kNoCleanup,
           {"Unable to locate upgrade file in ramdisk", "Unable to locate upgrade file"}}),
     {},
     [](Scenario& s, const RunResult&) { ExpectNotInstalled(s.device); }},

    {"PackageOneByteOver20MiBIsTaken",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       qv::e2e::PackageSpec spec;
       spec.fileSize = kPackageFloor + 1;
       s.Package(kRamdiskPackage, spec);
     },
     Join({kBegin, kNoCleanup, kUncompressedThenZlib, kSuccess}), kInstall19xxCommands,
     [](Scenario& s, const RunResult&) { ExpectInstalled(s.device, "/home/tmp"); }},

    {"PackageWithALongNameIsOpenedByItsWholePath",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       // "/tmp/ramdisk//" and this name make 39 characters: a path cut to
       // fit a small buffer would name no file, or another one.
       s.Package("/tmp/ramdisk/ud-k7xxx-1.9.6.0-full.bin");
     },
     Join({kBegin, kNoCleanup, kUncompressedThenZlib, kSuccess}), kInstall19xxCommands,
     [](Scenario& s, const RunResult&) { ExpectInstalled(s.device, "/home/tmp"); }},

    {"RamdiskPackageComesBeforeTmp",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
       qv::e2e::PackageSpec damaged;
       damaged.corrupt = true;
       s.Package(FreshTmpPackage(), damaged);
     },
     Join({kBegin, kNoCleanup, kUncompressedThenZlib, kSuccess}), kInstall19xxCommands,
     [](Scenario& s, const RunResult&) { ExpectInstalled(s.device, "/home/tmp"); }},

    {"FreshPackageInTmp",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(FreshTmpPackage());
     },
     Join({kBegin,
           kNoCleanup,
           {"Unable to locate upgrade file in ramdisk"},
           kUncompressedThenZlib,
           kSuccess}),
     kInstall19xxCommands,
     [](Scenario& s, const RunResult&) { ExpectInstalled(s.device, "/home/tmp"); }},

    {"ExactlyTheRequiredSpaceNeedsNoCleanup",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
     },
     Join({kBegin,
           {"No cleanup run as already enough space", "Free space: 157286400",
            "Required Free space: 157286400"},
           kUncompressedThenZlib,
           kSuccess}),
     kInstall19xxCommands,
     [](Scenario& s, const RunResult&) { ExpectInstalled(s.device, "/home/tmp"); }, Figure::kFirst,
     kRequired},

    {"OneBlockShortCleansUpAndCompresses",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
     },
     Join({kBegin,
           {"Running cleanup to allow for upgrade", "Remounted FS as zlib compression"},
           kSuccess}),
     {"mount -o remount,compr=zlib /", "umount /tmp/ramdisk/", "systemctl preset-all",
      "systemctl mask user@example.com"},
     [](Scenario& s, const RunResult&) { ExpectInstalled(s.device, "/home/tmp"); },
     Figure::kFirst,
     kRequired - kBlock},

    {"PurgeWithHostileNames",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
       // Split into words, these names would remove /etc and /home (the run
       // works from "/"); quotes would stop a word-splitting purge midway.
       for (const char* name : {"/tmp/ud etc", "/tmp/ud\nhome", "/tmp/ud'q", "/tmp/ud\"q",
                                "/tmp/udold", "/tmp/keep-me", "/tmp/sub/udold"}) {
         s.device.RamFile(name, "x\n");
       }
       s.device.RamFile(FreshName(), "x\n");
       qv::e2e::PackageSpec spec;
       spec.database = "version=1.9.6.0\nmotd=installed by the upgrade\nstatus=0\n"
                       "snapshot=/tmp /tmp/sub\n";
       s.Package(kRamdiskPackage, spec);
     },
     Join({kBegin, kNoCleanup, kUncompressedThenZlib, kSuccess}), kInstall19xxCommands,
     [](Scenario& s, const RunResult&) {
       ExpectInstalled(s.device, "/home/tmp");
       EXPECT_TRUE(s.device.Exists("/etc/sentinel"));
       EXPECT_TRUE(s.device.Exists("/home/sentinel"));
       // /tmp as the validator saw it (NUL-separated names).
       std::string listing = ReadOr(s.device, "/etc/fs-validator.tmp");
       std::vector<std::string> names;
       for (size_t start = 0, end; (end = listing.find('\0', start)) != std::string::npos;
            start = end + 1) {
         names.push_back(listing.substr(start, end - start));
       }
       auto has = [&](const std::string& name) {
         return std::find(names.begin(), names.end(), name) != names.end();
       };
       for (const char* gone : {"/tmp/ud etc", "/tmp/ud\nhome", "/tmp/ud'q", "/tmp/ud\"q",
                                "/tmp/udold"}) {
         EXPECT_FALSE(has(gone)) << gone;
       }
       EXPECT_TRUE(has("/tmp/keep-me"));
       EXPECT_TRUE(has("/tmp/sub/udold"));
       EXPECT_TRUE(has(FreshName()));
     }},

    {"CompanionIgnoringSigtermIsKilled",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
       s.args = {kStubbornWatchdog, kLed};
     },
     Join({kBegin, kNoCleanup, kUncompressedThenZlib, kSuccess}), kInstall19xxCommands,
     [](Scenario&, const RunResult& run) {
       EXPECT_EQ(run.report.SignalsOf("fake-watchdog"), (std::vector<int>{SIGTERM, SIGKILL}));
       EXPECT_EQ(run.report.SignalsOf("fake-led"), std::vector<int>{SIGTERM});
       // Eleven one-second pauses lie between the two signals.
       uint64_t term = 0, kill = 0;
       for (const auto& signal : run.report.signals) {
         if (signal.program != "fake-watchdog") continue;
         (signal.signal == SIGTERM ? term : kill) = signal.atMs;
       }
       EXPECT_GE(kill - term, 10500u);
     }},

    {"SecondRunAfterBinariesWereNeverRestored",
     [](Scenario& s) {
       // An earlier run parked the binaries and never put them back: parking
       // fails at once, and restoring puts all three back.
       s.Router(Origin::k19xxDigest, /*onlyParkedBinaries=*/true);
       s.Package(kRamdiskPackage);
     },
     Join({kBegin, kNoCleanup, kUncompressedThenZlib, kSuccess}), kInstall19xxCommands,
     [](Scenario& s, const RunResult&) { ExpectBinariesInPlace(s.device); }},

    {"NoRoomForASecondCopyOfTheLogCopiesItInPlace",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       // A long kept log, and a flash that the installation leaves with less
       // room than a second copy of it needs: the log is put back in place,
       // whole, and nothing says it could not be.
       s.device.File("/var/log/upgrade_log", LongKeptLog());
       // What an earlier copy cut short by a reset left: cleared, not kept.
       s.device.File("/var/log/upgrade_log.copy", LongKeptLog().substr(0, 50000));
       qv::e2e::PackageSpec spec;
       spec.database = "version=1.9.6.0\nmotd=installed by the upgrade\nstatus=0\n"
                       "leave_free_kib=100\n";
       s.Package(kRamdiskPackage, spec);
     },
     Join({kBegin, kNoCleanup, kUncompressedThenZlib, kSuccess}), kInstall19xxCommands,
     [](Scenario& s, const RunResult&) {
       ExpectInstalled(s.device, "/home/tmp");
       const std::string log = ReadOr(s.device, "/var/log/upgrade_log");
       EXPECT_EQ(log.compare(0, LongKeptLog().size(), LongKeptLog()), 0) << log.substr(0, 200);
       EXPECT_FALSE(s.device.Exists("/var/log/upgrade_log.copy"));
     }},

    {"FullFlashDuringExtractionKeepsTheLogAndTheNextRunGoesOn",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.device.FreeSpace(52 * kMiB);
       // The validator entry is larger than the flash has room for.
       qv::e2e::PackageSpec spec;
       spec.validatorPath = SparseHostFile(s.device, "validator-60MiB", 60 * kMiB);
       spec.fileSize = kPackageFloor + 61 * kMiB;
       s.Package(kRamdiskPackage, spec);
     },
     Join({kBegin,
           {"Running cleanup to allow for upgrade", "Remounted FS as zlib compression",
            "Unable to extract files: *"}}),
     {"mount -o remount,compr=zlib /", "systemctl preset-all", "systemctl mask user@example.com"},
     [](Scenario& s, const RunResult&) {
       EXPECT_FALSE(s.device.Exists("/home/tmp/fs-validator"));
       ExpectNotInstalled(s.device);
       // The next upgrade, on the flash as this run left it.
       s.device.NoFreeSpace();
       s.Package(kRamdiskPackage);
       RunUpgrader(s);
       const std::string log = ReadOr(s.device, "/var/log/upgrade_log");
       const std::vector<std::string> records = UpgradeLogTexts(log);
       ASSERT_FALSE(records.empty());
       EXPECT_EQ(records.front(), kEarlierRecord.substr(20));
       ExpectRecords(RunRecords(records),
                     Join({kBegin,
                           {"Running cleanup to allow for upgrade",
                            "Remounted FS as zlib compression", "Unable to extract files: *"},
                           kBegin,
                           {"Running cleanup to allow for upgrade",
                            "Remounted FS as zlib compression"},
                           kSuccess}),
                     log);
       ExpectInstalled(s.device, "/home/tmp");
     }},

    {"LeftoversOfAnInterruptedExtractionAreCleared",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       // A reset during an earlier extraction left 40 MiB of it on the flash;
       // without them the flash has room enough to go on.
       s.device.File("/home/tmp/fs-validator", std::string(40 * kMiB, 'v'), 0755)
           .File("/home/tmp/filesystem.db", "version=1.9.6.0\nmo", 0644)
           .FreeSpace(20 * kMiB);
       s.Package(kRamdiskPackage);
     },
     Join({kBegin,
           {"Running cleanup to allow for upgrade", "Remounted FS as zlib compression"},
           kSuccess}),
     {"mount -o remount,compr=zlib /", "umount /tmp/ramdisk/", "systemctl preset-all",
      "systemctl mask user@example.com"},
     [](Scenario& s, const RunResult&) { ExpectInstalled(s.device, "/home/tmp"); }},

    {"PowerCutKeepsEarlierRecords",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
       // The earlier record, the first record of this run, then the cut.
       s.device.PowerCutAfterRecords(3);
     },
     {},
     {},
     [](Scenario& s, const RunResult& run) {
       EXPECT_EQ(run.report.resetCause, "power-cut");
       EXPECT_EQ(ReadOr(s.device, "/var/log/upgrade_log"), kEarlierRecord + "\n");
     },
     Figure::kNone,
     0,
     true},
};

// A run with the clean-up, the row of its power-cut sweep: run whole in a
// table of its own.
const Row kCleanupRow = {
    "CleanupShortOfTheRequirementInstalls",
    [](Scenario& s) {
      s.Router(Origin::k19xxDigest);
      s.Package(kRamdiskPackage);
      // Between the minimum and the requirement: every stage runs, what
      // the stages remove goes, and the run goes on compressed.
      s.device.FreeSpace(100 * kMiB);
      for (const char* removed : kRemovedByTheCleanup) s.device.File(removed, "x\n");
    },
    Join({kBegin,
          {"Running cleanup to allow for upgrade", "Remounted FS as zlib compression"},
          kSuccess}),
    {"mount -o remount,compr=zlib /", "umount /tmp/ramdisk/", "systemctl preset-all",
     "systemctl mask user@example.com"},
    [](Scenario& s, const RunResult& run) {
      ExpectInstalled(s.device, "/home/tmp");
      EXPECT_FALSE(s.device.Exists("/etc/upgrade_started"));
      ExpectBinariesInPlace(s.device);
      ExpectQuiescedAndHandedOver(run.report);
      for (const char* removed : kRemovedByTheCleanup) {
        EXPECT_FALSE(s.device.Exists(removed)) << removed;
      }
    }};

// Packages that a device holding a trust file refuses, with the reason its
// record gives: each leaves as an unverifiable package does.
struct RefusedSignature {
  const char* name;
  std::function<qv::e2e::PackageSpec()> spec;
  const char* anchor;
  const char* reason;
  // Changes to the device after its trust file and package are in place.
  std::function<void(Scenario&)> device = nullptr;
  // Further checks of the device after the run.
  std::function<void(Scenario&)> check = nullptr;
};

const char* const kTrustFile = "/etc/qv_upgrade_trust.pem";
const char* const kAllowance = "/etc/qv_upgrade_allow_downgrade";

// Shell commands run as root just before the upgrader.
std::function<void(Scenario&)> BeforeRun(const std::string& commands) {
  return [commands](Scenario& s) { s.beforeRun = commands + " && "; };
}

qv::e2e::PackageSpec SignedRelease(const std::string& releaseName) {
  qv::e2e::PackageSpec spec = Scenario::SignedBy("signer");
  spec.releaseName = releaseName;
  return spec;
}

const RefusedSignature kRefusedSignatures[] = {
    {"UnsignedPackageIsRefused", [] { return qv::e2e::PackageSpec{}; }, "root.pem",
     "no signature block"},
    {"SignatureOverOtherBytesIsRefused",
     [] {
       qv::e2e::PackageSpec spec = Scenario::SignedBy("signer");
       spec.signOtherBytes = true;
       return spec;
     },
     "root.pem", "the signature does not match the package's bytes"},
    {"CutSignatureBlockIsRefused",
     [] {
       qv::e2e::PackageSpec spec = Scenario::SignedBy("signer");
       spec.cutSignature = true;
       return spec;
     },
     "root.pem", "the signature block's length (*"},
    {"UntrustedSignerIsRefused", [] { return Scenario::SignedBy("stranger"); }, "root.pem",
     "the signer is not trusted: *"},
    {"SignerOfAnotherHierarchyIsRefused", [] { return Scenario::SignedBy("signer"); }, "other.pem",
     "the signer is not trusted: *"},

    // The trust file is root's regular file, which nobody else may write.
    {"TrustFileOfAnotherUserIsRefused", [] { return Scenario::SignedBy("signer"); }, "root.pem",
     "signatures are required, but the trust file is owned by uid 1000, not root",
     BeforeRun(std::string("chown 1000:1000 ") + kTrustFile)},
    {"TrustFileOthersMayWriteIsRefused", [] { return Scenario::SignedBy("stranger"); }, "root.pem",
     "signatures are required, but the trust file is writable by group or others (mode 0666)",
     [](Scenario& s) {
       // Another user's root appended, as whoever may write the file could.
       s.device.HostFile("/etc/other.pem", qv::testing::SigningKeys::Get() / "other.pem");
       s.beforeRun = std::string("cat /etc/other.pem >> ") + kTrustFile + " && chmod 0666 " +
                     kTrustFile + " && ";
     }},
    {"TrustFifoIsRefusedWithoutBlocking", [] { return Scenario::SignedBy("signer"); }, "root.pem",
     "signatures are required, but the trust file is not a regular file",
     BeforeRun(std::string("rm ") + kTrustFile + " && mkfifo " + kTrustFile)},
    {"TrustDirectoryIsRefused", [] { return Scenario::SignedBy("signer"); }, "root.pem",
     "signatures are required, but the trust file is not a regular file",
     BeforeRun(std::string("rm ") + kTrustFile + " && mkdir " + kTrustFile)},
    {"TrustFileLinkIsRefused", [] { return Scenario::SignedBy("signer"); }, "root.pem",
     "signatures are required, but the trust file is a symbolic link",
     BeforeRun(std::string("mv ") + kTrustFile + " /etc/anchors.pem && ln -s anchors.pem " +
               kTrustFile)},
    {"TrustFileOverOneMebibyteIsRefused", [] { return Scenario::SignedBy("signer"); }, "root.pem",
     "signatures are required, but the trust file is larger than 1048576 bytes",
     [](Scenario& s) {
       s.device.File(kTrustFile,
                     qv::testing::ReadWholeFile(qv::testing::SigningKeys::Get() / "root.pem") +
                         std::string(1024 * 1024, '\n'));
     }},

    // No signed old release is a downgrade path.
    {"OlderReleaseIsRefused", [] { return SignedRelease("1.0.0.0"); }, "root.pem",
     "the package's release 1.0.0.0 is older than the installed release 1.9.4.0 (without "
     "/etc/qv_upgrade_allow_downgrade)",
     [](Scenario& s) { s.device.File("/etc/qv_version", "1.9.4.0\n"); }},
    {"OlderInTheFourthComponentIsRefused", [] { return SignedRelease("1.9.6.0"); }, "root.pem",
     "the package's release 1.9.6.0 is older than the installed release 1.9.6.1 (*",
     [](Scenario& s) { s.device.File("/etc/qv_version", "1.9.6.1\n"); }},
    {"ReleaseNameThatDoesNotParseIsRefused", [] { return SignedRelease("1.9.6"); }, "root.pem",
     "the package's release name \"1.9.6\" is not a four-part release (installed release 1.9.5.0)",
     [](Scenario& s) { s.device.File("/etc/qv_version", "1.9.5.0\n"); }},
    {"AllowanceOfAnotherUserDoesNotCount", [] { return SignedRelease("1.9.6.0"); }, "root.pem",
     "the package's release 1.9.6.0 is older than the installed release 1.9.6.1 "
     "(/etc/qv_upgrade_allow_downgrade is owned by uid 1000, not root and does not count)",
     [](Scenario& s) {
       s.device.File("/etc/qv_version", "1.9.6.1\n");
       s.device.File(kAllowance, "");
       s.beforeRun = std::string("chown 1000:1000 ") + kAllowance + " && ";
     },
     [](Scenario& s) { EXPECT_TRUE(s.device.Exists(kAllowance)); }},
};

class RefusedSignatureRun : public ::testing::TestWithParam<std::tuple<RefusedSignature, bool>> {};

void PrintTo(const RefusedSignature& c, std::ostream* os) { *os << c.name; }

}  // namespace

namespace qv::testing {
void PrintTo(const SigningCase& c, std::ostream* os) { *os << c.name; }
}  // namespace qv::testing

namespace {

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class UpgradeRun : public ::testing::TestWithParam<std::tuple<Row, bool>> {};

TEST_P(UpgradeRun, EndsAsExpected) {
  QV_DEVSIM_REQUIRE();
  const Row& row = std::get<0>(GetParam());
  const bool busybox = std::get<1>(GetParam());

  uint64_t boot = 0;
  if (row.figure != Figure::kNone) {
    // What the run itself costs the flash before that measurement (the
    // overlay records each removal of a host file, for example) is found by
    // a first run of the same device booted with the figure itself.
    Scenario calibration;
    row.setup(calibration);
    if (::testing::Test::HasFatalFailure()) return;
    calibration.device.Busybox(busybox).FreeSpace(row.figureValue);
    RunUpgrader(calibration);
    const uint64_t measured =
        FigureIn(UpgradeLogTexts(ReadOr(calibration.device, "/var/log/upgrade_log")), row.figure);
    ASSERT_GT(measured, 0u) << "the calibration run measured nothing";
    boot = 2 * row.figureValue - measured;
  }

  Scenario scenario;
  row.setup(scenario);
  if (::testing::Test::HasFatalFailure()) return;
  scenario.device.Busybox(busybox);
  if (boot != 0) scenario.device.FreeSpace(boot);
  const RunResult run = RunUpgrader(scenario);
  const Report& report = run.report;
  ASSERT_TRUE(report.valid) << report.parseError << "\n" << run.errors;

  // Every run ends with the reset, the watchdog armed with 5000 ms.
  EXPECT_TRUE(report.Reset()) << report.result << " " << report.status << "\n" << run.errors;
  if (!row.powerCut) {
    EXPECT_EQ(report.resetCause, "watchdog");
    EXPECT_EQ(report.watchdogLastValue, 5000u);
    // The countdown that was left before the hand-over overwrote it.
    const std::vector<std::string> info = report.SyslogMessages(LOG_INFO);
    EXPECT_TRUE(!info.empty() && Matches("Tickling watchdog. Time remaining was #", info.back()))
        << Listing(info);
  }

  const std::string log = ReadOr(scenario.device, "/var/log/upgrade_log");
  const std::vector<std::string> records = UpgradeLogTexts(log);
  if (!row.powerCut) {
    ASSERT_FALSE(records.empty());
    // The kept log was copied, never lost: the earlier run's record leads.
    EXPECT_EQ(records.front(), kEarlierRecord.substr(20));
    ExpectRecords(RunRecords(records), row.log, log);
  }
  EXPECT_EQ(report.CommandLines(), row.commands);
  if (row.figure != Figure::kNone) {
    EXPECT_EQ(FigureIn(records, row.figure), row.figureValue) << log;
  }
  row.check(scenario, run);
}

// Runs `scenario`'s upgrader and checks that it left as a package that
// does not verify, with `reason` in its record, and ran no validator.
void ExpectRefusedSignature(Scenario& scenario, const std::string& reason) {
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

TEST_P(RefusedSignatureRun, LeavesAsAPackageThatDoesNotVerify) {
  QV_DEVSIM_REQUIRE();
  const RefusedSignature& c = std::get<0>(GetParam());
  Scenario scenario;
  scenario.Router(Origin::k19xxDigest);
  scenario.TrustRoot(c.anchor);
  scenario.Package(kRamdiskPackage, c.spec());
  if (c.device) c.device(scenario);
  if (::testing::Test::HasFatalFailure()) return;
  scenario.device.Busybox(std::get<1>(GetParam()));
  ExpectRefusedSignature(scenario, c.reason);
  if (c.check) c.check(scenario);
}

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
                         [](const auto& paramInfo) {
                           return std::string(std::get<0>(paramInfo.param).name) +
                                  (std::get<1>(paramInfo.param) ? "_BusyBox" : "_HostTools");
                         });

INSTANTIATE_TEST_SUITE_P(Signatures, RefusedSignatureRun,
                         ::testing::Combine(::testing::ValuesIn(kRefusedSignatures),
                                            ::testing::Bool()),
                         [](const auto& paramInfo) {
                           return std::string(std::get<0>(paramInfo.param).name) +
                                  (std::get<1>(paramInfo.param) ? "_BusyBox" : "_HostTools");
                         });

INSTANTIATE_TEST_SUITE_P(Table, UpgradeRun,
                         ::testing::Combine(::testing::ValuesIn(kRows), ::testing::Bool()),
                         [](const auto& paramInfo) {
                           return std::string(std::get<0>(paramInfo.param).name) +
                                  (std::get<1>(paramInfo.param) ? "_BusyBox" : "_HostTools");
                         });

// A test's name from its row and its shell.
const auto kRowAndShell = [](const auto& paramInfo) {
  return std::string(std::get<0>(paramInfo.param).name) +
         (std::get<1>(paramInfo.param) ? "_BusyBox" : "_HostTools");
};

INSTANTIATE_TEST_SUITE_P(Cleanup, UpgradeRun,
                         ::testing::Combine(::testing::Values(kCleanupRow), ::testing::Bool()),
                         kRowAndShell);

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
     Join({kBegin, kNoCleanup, kUncompressedThenZlib, kSuccess})},
    // No kept log (the first upgrade of a device): what the link points to
    // would be copied into the kept log at the end.
    {"LinkAtTheWorkingLogWithNoKeptLog",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
       s.beforeRun = "rm /var/log/upgrade_log && ln -s /etc/secret /tmp/upgrade_log && ";
     },
     Join({kBegin, kNoCleanup, kUncompressedThenZlib, kSuccess})},
    // Its owner would have read and written every record, and the kept log
    // would begin with the forged one.
    {"AnotherUsersWorkingLog",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
       s.beforeRun = "rm /var/log/upgrade_log && "
                   "echo '20240101 00:00:00 - forged record' > /tmp/upgrade_log && "
                   "chown 1000:1000 /tmp/upgrade_log && chmod 666 /tmp/upgrade_log && ";
     },
     Join({kBegin, kNoCleanup, kUncompressedThenZlib, kSuccess})},
    // A kept log over 500000 bytes and a flash short of the requirement: the
    // clean-up cuts the log through its scratch name, where a FIFO would
    // hold the run for ever; touch would create the markers' link targets.
    {"FifoAtTheScratchLogAndLinksAtTheMarkers",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
       s.device.FreeSpace(100ULL * 1024 * 1024).Timeout(120);
       s.beforeRun = "mkfifo /tmp/upgrade_log.tmp && "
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
       s.beforeRun = "/usr/bin/umount /tmp/ramdisk && rmdir /tmp/ramdisk && "
                   "ln -s /etc/outside /tmp/ramdisk && ";
     },
     Join({kBegin, kNoCleanup, {"Unable to locate upgrade file in ramdisk"},
           kUncompressedThenZlib, kSuccess})},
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
    kept += "20240101 00:00:01 - Earlier run: record " + std::to_string(i) + std::string(60, '.') + "\n";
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
  for (const char* outside : {"/etc/made-by-touch", "/etc/made-by-touch-too",
                              "/etc/outside/vek-wait-during-startup"}) {
    EXPECT_FALSE(scenario.device.Exists(outside)) << outside;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileTmp,
                         ::testing::Combine(::testing::ValuesIn(kHostileTmpCases),
                                            ::testing::Bool()),
                         [](const auto& paramInfo) {
                           return std::string(std::get<0>(paramInfo.param).name) +
                                  (std::get<1>(paramInfo.param) ? "_BusyBox" : "_HostTools");
                         });

// Where the watchdog cannot be reached, the hand-over returns and the run's
// result becomes the exit status: 0 after a failure exit, 1 after a run that
// reached the end, even when its validator failed. The device's /dev/mem is
// taken away (devsim mounts it; the host's own umount, not the recording
// stub, unmounts it) or replaced by a device that cannot be mapped.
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
  const Row* row = nullptr;
  for (const Row& candidate : kRows) {
    if (std::string(candidate.name) == c.row) row = &candidate;
  }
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

constexpr const char* kNoMem = "/usr/bin/umount /dev/mem && rm -f /dev/mem";
constexpr const char* kUnmappableMem = "/usr/bin/umount /dev/mem && rm -f /dev/mem && "
                                       "mknod /dev/mem c 1 3";

INSTANTIATE_TEST_SUITE_P(
    Runs, UpgradeResult,
    ::testing::Values(
        ResultCase{"UsageFailure", 0, kNoMem, "Unable to open mem: No such file or directory\n"},
        ResultCase{"UnrecognisedReleaseRestoresBinaries", 0, kUnmappableMem, "mmap failed.\n"},
        ResultCase{"ValidatorFails", 1, kUnmappableMem, "mmap failed.\n"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.row); });

// ---------------------------------------------------------------------------
// A power cut after each record of a successful run, then a reboot and a
// fresh run with the package put back. After the cut: the kept log is the
// earlier run's, whole, and the marker is still there. After the fresh run:
// the kept log holds the earlier record once and this run's records once,
// and the device is as after an uninterrupted run (the row's own checks:
// installed, marker gone, the three binaries back, nothing extracted left).

struct CutSweep {
  const char* row;       // a successful row of the table
  uint64_t records;      // records in its kept log: the earlier one and the run's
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
  const Row* row = std::string(kCleanupRow.name) == point.sweep.row ? &kCleanupRow : nullptr;
  for (const Row& candidate : kRows) {
    if (std::string(candidate.name) == point.sweep.row) row = &candidate;
  }
  ASSERT_NE(row, nullptr);
  const std::string earlier = kEarlierRecord.substr(20);

  Scenario scenario;
  row->setup(scenario);
  if (::testing::Test::HasFatalFailure()) return;
  scenario.device.Busybox(point.busybox).PowerCutAfterRecords(point.cut);
  const RunResult cut = RunUpgrader(scenario);
  ASSERT_TRUE(cut.report.valid) << cut.report.parseError << "\n" << cut.errors;
  ASSERT_EQ(cut.report.resetCause, "power-cut") << "the run has fewer records than the sweep's "
                                                   "table says:\n" << cut.report.logAtCut;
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

#ifdef QV_E2E_SHORT_SWEEP
constexpr bool kShortSweep = true;
#else
constexpr bool kShortSweep = false;
#endif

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

// ---------------------------------------------------------------------------
// The fault table: one promise a row, each row run with the host's tools and
// with BusyBox's. The rows of the tables above that already hold a promise
// under a fault (a full flash while the validator is extracted, leftovers of
// an interrupted extraction, the validator changed or the package renamed
// over after verification, hostile names for the purge, a stubborn
// watchdog program, links and a FIFO at some of the names in /tmp) count as
// rows of this one; the README lists them all with the command for each.

// The kept log begins with the earlier record, holds it once, and then this
// run's own records, `expected`.
void ExpectKeptLog(Scenario& s, const std::vector<std::string>& expected) {
  const std::string log = ReadOr(s.device, "/var/log/upgrade_log");
  const std::vector<std::string> records = UpgradeLogTexts(log);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front(), kEarlierRecord.substr(20));
  EXPECT_EQ(std::count(records.begin(), records.end(), kEarlierRecord.substr(20)), 1) << log;
  ExpectRecords(RunRecords(records), expected, log);
}

// The run failed and left the device as before it, ready for the next one:
// nothing installed, nothing extracted left, the marker kept, the binaries
// back. The next run, with a good package on the flash as this run left it,
// installs (after `next`: the records of its clean-up, or those that say it
// needs none), and the kept log then holds both runs' records after the
// earlier one.
void ExpectFailedThenNextRunInstalls(Scenario& s, const std::vector<std::string>& failed,
                                     const std::vector<std::string>& next = kNoCleanup) {
  ExpectNotInstalled(s.device);
  for (const char* left : {"/home/tmp/fs-validator", "/home/tmp/filesystem.db"}) {
    EXPECT_FALSE(s.device.Exists(left)) << left;
  }
  EXPECT_TRUE(s.device.Exists("/etc/upgrade_started"));
  ExpectBinariesInPlace(s.device);
  ExpectKeptLog(s, failed);
  s.device.NoFreeSpace();
  s.beforeRun.clear();
  s.Package(kRamdiskPackage);
  const RunResult second = RunUpgrader(s);
  EXPECT_EQ(second.report.resetCause, "watchdog") << second.errors;
  ExpectInstalled(s.device, "/home/tmp");
  EXPECT_FALSE(s.device.Exists("/etc/upgrade_started"));
  ExpectKeptLog(s, Join({failed, kBegin, next,
                         next == kNoCleanup ? kUncompressedThenZlib
                                            : std::vector<std::string>{kUncompressedThenZlib[1]},
                         kSuccess}));
}

// A router of a 1.9 release with a good package, where `beforeRun` runs
// just before the upgrader.
void GoodRunAfter(Scenario& s, const std::string& beforeRun) {
  s.Router(Origin::k19xxDigest);
  s.Package(kRamdiskPackage);
  s.beforeRun = beforeRun;
}

// Its whole installation: the validator ran, the marker is gone, the
// binaries are back and the kept log holds the run's records.
void ExpectWholeInstallation(Scenario& s) {
  ExpectInstalled(s.device, "/home/tmp");
  EXPECT_FALSE(s.device.Exists("/etc/upgrade_started"));
  ExpectBinariesInPlace(s.device);
  ExpectKeptLog(s, Join({kBegin, kNoCleanup, kUncompressedThenZlib, kSuccess}));
}

void ExpectInstalledAndReset(Scenario& s, const RunResult& run) {
  EXPECT_EQ(run.report.resetCause, "watchdog") << run.report.result << "\n" << run.errors;
  ExpectWholeInstallation(s);
}

// The same run where the watchdog cannot be armed: the hand-over says why
// and returns the run's result (1) as the exit status instead of a reset.
void ExpectInstalledWithoutAReset(Scenario& s, const RunResult& run, const std::string& why) {
  EXPECT_FALSE(run.report.Reset());
  EXPECT_EQ(run.exitStatus, 1) << run.errors;
  EXPECT_NE(run.output.find(why), std::string::npos) << run.output;
  ExpectQuiescedAndHandedOver(run.report);
  ExpectWholeInstallation(s);
}

// Links planted at the fixed names of the driver in /tmp, all but `skipped`:
// the first, third, ... point at files outside /tmp that hold `kPlanted`, the
// others at names outside /tmp where nothing is.
const std::string kPlanted = "planted: not the upgrade's\n";

std::string LinkTarget(size_t index) { return "/etc/planted-" + std::to_string(index); }

void PlantLinks(Scenario& s, const std::vector<std::string>& skipped) {
  size_t index = 0;
  for (const auto& fixed : qv::upgrader::utils::kFixedTmpPaths) {
    const std::string name = fixed.path;
    ++index;
    if (std::find(skipped.begin(), skipped.end(), name) != skipped.end()) continue;
    if (index % 2 == 1) s.device.File(LinkTarget(index), kPlanted, 0600);
    s.beforeRun += "ln -s " + LinkTarget(index) + " " + name + " && ";
  }
}

void ExpectNothingFollowed(Scenario& s, const std::vector<std::string>& skipped) {
  size_t index = 0;
  for (const auto& fixed : qv::upgrader::utils::kFixedTmpPaths) {
    ++index;
    if (std::find(skipped.begin(), skipped.end(), fixed.path) != skipped.end()) continue;
    if (index % 2 == 1) {
      EXPECT_EQ(ReadOr(s.device, LinkTarget(index)), kPlanted) << fixed.path;
    } else {
      EXPECT_FALSE(s.device.Exists(LinkTarget(index))) << fixed.path;
    }
  }
  EXPECT_EQ(ReadOr(s.device, "/var/log/upgrade_log").find("planted"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Another local user: a process of uid 1000 in the device, started before the
// run or while it runs, and a /tmp that it fills or takes over.

// The host's setpriv: BusyBox's cannot change the user.
const std::string kAsAnotherUser = "/usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups ";
// A /tmp of 4 MiB, as on a router with little RAM (devsim's holds far more).
const std::string kSmallTmp = "/usr/bin/mount -o remount,size=4m /tmp && ";
const std::string kForgedLine = "2024011 00:00:00 - forged";

// A kept log of 50 records of 200 bytes each, longer than 8 KiB.
const std::string& FiftyRecords() {
  static const std::string log = [] {
    std::string text = kEarlierRecord + "\n";
    for (int i = 1; i < 50; ++i) {
      std::string record = "20240101 00:00:01 - Earlier run: record " + std::to_string(i) + " ";
      record += std::string(199 - record.size(), '.') + "\n";
      text += record;
    }
    return text;
  }();
  return log;
}

// A kept log of about 6.7 MB.
const std::string& LargeKeptLog() {
  static const std::string log = [] {
    std::string text;
    while (text.size() < 6700000) text += FiftyRecords();
    return text;
  }();
  return log;
}

// The kept log begins with `before`, byte for byte, and this run's records
// follow it.
void ExpectAppendedTo(Scenario& s, const std::string& before,
                      const std::vector<std::string>& expected) {
  const std::string log = ReadOr(s.device, "/var/log/upgrade_log");
  ASSERT_GE(log.size(), before.size()) << "the kept log is shorter than before the run";
  ASSERT_TRUE(log.compare(0, before.size(), before) == 0) << "the kept log's earlier bytes changed";
  const std::string added = log.substr(before.size());
  ExpectRecords(RunRecords(UpgradeLogTexts(added)), expected, added);
}

const std::vector<std::string> kWholeRun =
    Join({kBegin, kNoCleanup, kUncompressedThenZlib, kSuccess});

// A whole installation whose kept log began as `before` and gained all of
// this run's records.
void ExpectInstalledAndAppendedTo(Scenario& s, const RunResult& run, const std::string& before) {
  EXPECT_EQ(run.report.resetCause, "watchdog") << run.report.result << "\n" << run.errors;
  ExpectInstalled(s.device, "/home/tmp");
  EXPECT_FALSE(s.device.Exists("/etc/upgrade_started"));
  ExpectBinariesInPlace(s.device);
  ExpectAppendedTo(s, before, kWholeRun);
  EXPECT_EQ(ReadOr(s.device, "/var/log/upgrade_log").find("forged"), std::string::npos);
}

// uid 1000 takes every inode of a small /tmp before the run and keeps a
// file of its own there holding a forged record; while the run remounts the
// root (after the start of the log) it plants `planted` as that user.
void NoInodeLeftThen(Scenario& s, const std::string& planted) {
  GoodRunAfter(s, "");
  s.device.File("/var/log/upgrade_log", FiftyRecords()).Timeout(120);
  s.ChangeAfterVerification(kAsAnotherUser + planted);
  s.beforeRun +=
      "/usr/bin/mount -o remount,nr_inodes=64 /tmp && " + kAsAnotherUser +
      "sh -c 'echo \"20240101 00:00:00 - forged record\" > /tmp/own; i=0; "
      "while true > /tmp/taken$i; do i=$((i + 1)); done; test -e /tmp/taken9' 2>/dev/null && ";
}

// No RAM disk is mounted and uid 1000 uploads the package last placed to
// `name` in /tmp.
// A record whose text begins with the forged one, read as the log's readers
// read it.
bool HoldsForgedRecord(Scenario& s) {
  for (const std::string& text : UpgradeLogTexts(ReadOr(s.device, "/var/log/upgrade_log"))) {
    if (text.compare(0, 6, "forged") == 0) return true;
  }
  return false;
}

struct FaultRow {
  const char* name;
  std::function<void(Scenario&)> setup;
  std::function<void(Scenario&, const RunResult&)> check;
  // Set while a later fix still has to make the row pass: why it fails. The
  // row runs all the same and fails the test once it passes.
  const char* expectedToFail = nullptr;
};

const FaultRow kFaultRows[] = {
    // The database entry is larger than the flash has room for, once the
    // validator is out: the run stops there and clears what it wrote.
    {"FullFlashDuringTheDatabaseEntry",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.device.FreeSpace(52 * kMiB);
       qv::e2e::PackageSpec spec;
       spec.database = "version=1.9.6.0\nstatus=0\n" + std::string(60 * kMiB, '#') + "\n";
       spec.fileSize = kPackageFloor + 61 * kMiB;
       s.Package(kRamdiskPackage, spec);
     },
     [](Scenario& s, const RunResult&) {
       ExpectFailedThenNextRunInstalls(
           s,
           Join({kBegin,
                 {"Running cleanup to allow for upgrade", "Remounted FS as zlib compression",
                  "Unable to extract files: Error writing extraction file "
                  "/home/tmp/filesystem.db: error: No space left on device"}}),
           {"Running cleanup to allow for upgrade"});
     }},

    // Nothing can be created at /tmp/upgrade_log: a mount point stands at
    // the name, or /tmp is read-only. The upgrade goes on, and the kept log
    // still gains this run's records, after every earlier one.
    {"WorkingLogNameIsAMountPoint",
     [](Scenario& s) {
       GoodRunAfter(s,
                    "mkdir /tmp/upgrade_log && "
                    "/usr/bin/mount -t tmpfs -o ro,size=4k none /tmp/upgrade_log && ");
     },
     ExpectInstalledAndReset},
    {"ReadOnlyTmp", [](Scenario& s) { GoodRunAfter(s, "/usr/bin/mount -o remount,ro /tmp && "); },
     ExpectInstalledAndReset},

    // The watchdog cannot be armed: the installation is whole, the log is
    // back, and the hand-over returns the run's result (1) as the exit
    // status instead of a reset.
    {"NoDevMem", [](Scenario& s) { GoodRunAfter(s, std::string(kNoMem) + " && "); },
     [](Scenario& s, const RunResult& run) {
       ExpectInstalledWithoutAReset(s, run, "Unable to open mem: No such file or directory\n");
     }},
    {"UnmappableDevMem", [](Scenario& s) { GoodRunAfter(s, std::string(kUnmappableMem) + " && "); },
     [](Scenario& s, const RunResult& run) {
       ExpectInstalledWithoutAReset(s, run, "mmap failed.\n");
     }},

    // The LED flasher ignores SIGTERM (the stubborn watchdog program is a
    // row of the table above): it is killed, and the reset still comes.
    {"LedFlasherIgnoringSigtermIsKilled",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
       s.args = {kWatchdog, "fake-led --ignore-sigterm --pattern upgrade"};
     },
     [](Scenario& s, const RunResult& run) {
       EXPECT_EQ(run.report.SignalsOf("fake-watchdog"), std::vector<int>{SIGTERM});
       // The SIGKILL and the (fast) reset follow one another at once, so the
       // kill may not be recorded before the reset: what shows is that the
       // run waited out the eleven pauses after SIGTERM and then reset.
       const std::vector<int> led = run.report.SignalsOf("fake-led");
       ASSERT_FALSE(led.empty());
       EXPECT_EQ(led.front(), SIGTERM);
       uint64_t term = 0;
       for (const auto& signal : run.report.signals) {
         if (signal.program == "fake-led" && signal.signal == SIGTERM) term = signal.atMs;
       }
       EXPECT_GE(run.report.resetAtMs - term, 10500u);
       ExpectInstalledAndReset(s, run);
     }},

    // A link at every fixed name in /tmp but the mounted RAM disk's, with a
    // kept log long enough for the clean-up to cut it through its scratch
    // name: nothing is written, created or read through them.
    {"LinkAtEveryFixedTmpName",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
       s.device.FreeSpace(100 * kMiB);
       std::string kept = kEarlierRecord + "\n";
       for (int i = 0; i < 6000; ++i) {
         kept += "20240101 00:00:01 - Earlier run: record " + std::to_string(i) +
                 std::string(60, '.') + "\n";
       }
       s.device.File("/var/log/upgrade_log", kept);
       PlantLinks(s, {qv::upgrader::utils::kRamdiskPath});
     },
     [](Scenario& s, const RunResult& run) {
       EXPECT_EQ(run.report.resetCause, "watchdog") << run.errors;
       ExpectInstalled(s.device, "/home/tmp");
       EXPECT_FALSE(s.device.Exists("/etc/upgrade_started"));
       ExpectNothingFollowed(s, {qv::upgrader::utils::kRamdiskPath});
       const std::string log = ReadOr(s.device, "/var/log/upgrade_log");
       EXPECT_NE(log.find("Clearing upgrade_log because too large. Size: "), std::string::npos);
       EXPECT_NE(log.find("Successful firmware upgrade\n"), std::string::npos);
       // The cut is meant: the kept log is its last 2000 lines and what the
       // run wrote after it.
       EXPECT_LT(UpgradeLogTexts(log).size(), 2100u);
     }},
    // From the 1.8.8.9 release, which extracts into /tmp, with no RAM disk
    // mounted and a link at its name too (the marker under it is reached
    // through that link, so it has none of its own); the package is in /tmp.
    {"LinkAtEveryFixedTmpNameFrom1889",
     [](Scenario& s) {
       s.Router(Origin::k1889);
       s.Package(FreshTmpPackage());
       s.beforeRun = "/usr/bin/umount /tmp/ramdisk && rmdir /tmp/ramdisk && ";
       PlantLinks(s, {qv::upgrader::utils::kRamdiskWaitMarkerPath});
     },
     [](Scenario& s, const RunResult& run) {
       EXPECT_EQ(run.report.resetCause, "watchdog") << run.errors;
       ExpectInstalled(s.device, "/tmp");
       EXPECT_FALSE(s.device.Exists("/etc/upgrade_started"));
       ExpectBinariesInPlace(s.device);
       ExpectNothingFollowed(s, {qv::upgrader::utils::kRamdiskWaitMarkerPath});
       ExpectKeptLog(s, Join({kBegin,
                              kNoCleanup,
                              {"Unable to locate upgrade file in ramdisk"},
                              kUncompressedThenZlib,
                              kSuccess}));
     }},

    // The package changes once it was verified (the validator entry in place
    // and the package renamed over are rows of the table above): its
    // database entry is rewritten, or the file is cut short inside the
    // validator. Neither is extracted or run.
    {"DatabaseChangedAfterVerificationIsNotUsed",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
       uint64_t offset = 0;
       ASSERT_TRUE(qv::e2e::EntryOffset(s.lastPackage, 4, offset));
       s.ChangeAfterVerification(
           "printf 'motd=changed!!' | dd bs=1 seek=" + std::to_string(offset + 16) +
           " conv=notrunc 2>/dev/null of=" + kRamdiskPackage);
     },
     [](Scenario& s, const RunResult&) {
       EXPECT_FALSE(s.device.Exists("/home/tmp/fs-validator"));
       ExpectFailedThenNextRunInstalls(
           s, Join({kBegin,
                    kNoCleanup,
                    {"Remounted FS as non compression",
                     "Unable to extract files: Entry 4 of /tmp/ramdisk//ud1700000000.bin changed "
                     "after verification"}}));
     }},
    {"PackageCutShortAfterVerificationIsNotUsed",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
       uint64_t offset = 0;
       ASSERT_TRUE(qv::e2e::EntryOffset(s.lastPackage, 3, offset));
       s.ChangeAfterVerification("dd if=/dev/null bs=1 seek=" + std::to_string(offset + 100) +
                                 " 2>/dev/null of=" + kRamdiskPackage);
     },
     [](Scenario& s, const RunResult&) {
       ExpectFailedThenNextRunInstalls(
           s, Join({kBegin,
                    kNoCleanup,
                    {"Remounted FS as non compression", "Unable to extract files: *"}}));
     }},

    // The companions are the run's own. uid 1000 starts, before the run, a
    // program with the watchdog program's command line that ignores
    // SIGTERM: it is never signalled nor waited for, and the run's own
    // watchdog program is stopped.
    {"AnotherUsersLookAlikeWatchdogIsLeftAlone",
     [](Scenario& s) {
       GoodRunAfter(s, kAsAnotherUser + kWatchdog +
                           " --ignore-sigterm & echo $! > /etc/look-alike.pid && sleep 0.5 && ");
     },
     [](Scenario& s, const RunResult& run) {
       const int64_t lookAlike = std::atoll(ReadOr(s.device, "/etc/look-alike.pid").c_str());
       ASSERT_GT(lookAlike, 0);
       std::vector<int> own;
       uint64_t term = 0;
       for (const auto& signal : run.report.signals) {
         EXPECT_NE(signal.pid, lookAlike) << "the look-alike got signal " << signal.signal;
         if (signal.program == "fake-watchdog" && signal.pid != lookAlike) {
           own.push_back(signal.signal);
           term = signal.atMs;
         }
       }
       EXPECT_EQ(own, std::vector<int>{SIGTERM});
       // No eleven pauses spent on the look-alike.
       EXPECT_LT(run.report.resetAtMs - term, 5000u);
       ExpectInstalledAndReset(s, run);
     }},

    // The kept log is append-only for the run, whatever /tmp held or lacked.
    // uid 1000 fills a small /tmp before the run: the kept log cannot be
    // copied there, nor can the run's records be written there.
    {"AnotherUserFillsTmp",
     [](Scenario& s) {
       GoodRunAfter(s,
                    kSmallTmp + kAsAnotherUser +
                        "sh -c 'cat /dev/zero > /tmp/filler; test -s /tmp/filler' 2>/dev/null && ");
       s.device.File("/var/log/upgrade_log", FiftyRecords());
     },
     [](Scenario& s, const RunResult& run) {
       ExpectInstalledAndAppendedTo(s, run, FiftyRecords());
     }},
    // It leaves 8 KiB: less than the kept log, enough for the run's records.
    {"AnotherUserLeaves8KiBInTmp",
     [](Scenario& s) {
       GoodRunAfter(s, kSmallTmp + "avail=$(df -P -k /tmp | awk 'NR == 2 { print $4 }') && " +
                           kAsAnotherUser +
                           "dd if=/dev/zero of=/tmp/filler bs=1024 count=$((avail - 8)) "
                           "2>/dev/null && ");
       s.device.File("/var/log/upgrade_log", FiftyRecords());
     },
     [](Scenario& s, const RunResult& run) {
       ExpectInstalledAndAppendedTo(s, run, FiftyRecords());
     }},
    // No one else at all: a kept log of 6.7 MB and a /tmp of 4 MiB.
    {"KeptLogLargerThanTmp",
     [](Scenario& s) {
       GoodRunAfter(s, kSmallTmp);
       s.device.File("/var/log/upgrade_log", LargeKeptLog());
     },
     [](Scenario& s, const RunResult& run) {
       ExpectInstalledAndAppendedTo(s, run, LargeKeptLog());
     }},
    // uid 1000 takes every inode of /tmp, so the run has no working log, and
    // then puts a hard link to its own file, or a FIFO, at the working
    // log's name: neither is copied into the kept log or holds the run.
    {"NoInodeLeftThenAnotherUsersHardLinkAtTheWorkingLog",
     [](Scenario& s) { NoInodeLeftThen(s, "ln /tmp/own /tmp/upgrade_log"); },
     [](Scenario& s, const RunResult& run) {
       ExpectInstalledAndAppendedTo(s, run, FiftyRecords());
     }},
    {"NoInodeLeftThenAnotherUsersFifoAtTheWorkingLog",
     [](Scenario& s) { NoInodeLeftThen(s, "sh -c 'rm /tmp/taken0 && mkfifo /tmp/upgrade_log'"); },
     [](Scenario& s, const RunResult& run) {
       ExpectInstalledAndAppendedTo(s, run, FiftyRecords());
     }},
    // A second name for the working log while the run goes on, which another
    // user can make where fs.protected_hardlinks is 0 (the kernel's
    // default). devsim shares the host's setting, 1 here, which refuses
    // uid 1000 the link, so root makes it: the working log keeps every
    // record all the same.
    {"SecondNameForTheWorkingLog",
     [](Scenario& s) {
       GoodRunAfter(s, "");
       s.ChangeAfterVerification("ln /tmp/upgrade_log /tmp/another-name");
     },
     ExpectInstalledAndReset},
    // A validator that writes the working log with ">": its earlier records
    // are gone, so the kept log stays as it was and says so.
    {"ValidatorOverwritesTheWorkingLog",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       qv::e2e::PackageSpec spec;
       spec.database =
           "version=1.9.6.0\nmotd=installed by the upgrade\nstatus=0\n"
           "overwrite_log=20240101 00:00:00 - overwritten by the validator\n";
       s.Package(kRamdiskPackage, spec);
       s.device.File("/var/log/upgrade_log", FiftyRecords());
     },
     [](Scenario& s, const RunResult& run) {
       EXPECT_EQ(run.report.resetCause, "watchdog") << run.errors;
       ExpectInstalled(s.device, "/home/tmp");
       ExpectAppendedTo(s, FiftyRecords(),
                        {"Working copy /tmp/upgrade_log lost, kept log left as it was"});
       EXPECT_EQ(ReadOr(s.device, "/var/log/upgrade_log").find("overwritten"), std::string::npos);
     }},
    // The kept log is opened only as a regular file, and without blocking: a
    // FIFO there does not hold the run, and a sparse kept log of 150 MiB
    // gains the run's records without its holes being written.
    {"FifoAsTheKeptLog",
     [](Scenario& s) {
       GoodRunAfter(s, "rm /var/log/upgrade_log && mkfifo /var/log/upgrade_log && ");
       s.device.Timeout(120);
     },
     [](Scenario& s, const RunResult& run) {
       EXPECT_EQ(run.report.resetCause, "watchdog") << run.errors;
       ExpectInstalled(s.device, "/home/tmp");
       EXPECT_EQ(s.device.Inspect({"/bin/sh", "-c", "test -p /var/log/upgrade_log"}).exitStatus, 0);
     }},
    {"SparseKeptLog",
     [](Scenario& s) {
       GoodRunAfter(s, kSmallTmp + "truncate -s 150M /var/log/upgrade_log && ");
       s.device.File("/var/log/upgrade_log", FiftyRecords());
     },
     [](Scenario& s, const RunResult& run) {
       EXPECT_EQ(run.report.resetCause, "watchdog") << run.errors;
       ExpectInstalled(s.device, "/home/tmp");
       const RunResult kept = s.device.Inspect(
           {"/bin/sh", "-c",
            "stat -c '%b %B' /var/log/upgrade_log && head -c " +
                std::to_string(FiftyRecords().size()) +
                " /var/log/upgrade_log && echo @@ && tail -c +157286401 /var/log/upgrade_log"});
       std::istringstream out(kept.output);
       uint64_t blocks = 0;
       uint64_t blockSize = 0;
       out >> blocks >> blockSize;
       EXPECT_LT(blocks * blockSize, kMiB) << "the holes were written";
       const size_t start = kept.output.find('\n') + 1;
       EXPECT_EQ(kept.output.substr(start, FiftyRecords().size()), FiftyRecords());
       const size_t added = kept.output.find("@@\n");
       ASSERT_NE(added, std::string::npos);
       ExpectRecords(RunRecords(UpgradeLogTexts(kept.output.substr(added + 3))), kWholeRun,
                     kept.output.substr(added + 3));
     }},

    // Nothing from a package or a file name forges a record. uid 1000
    // uploads a package named with a line feed and a stamped text and
    // rewrites its database entry once the run has verified it, so the name
    // is logged; another package's header text holds the same.
    {"PackageNameWithALineFeedForgesNoRecord",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package("/tmp/ud" + std::to_string(std::time(nullptr)) + "\n" + kForgedLine +
                 ": Successful firmware upgrade");
       uint64_t offset = 0;
       ASSERT_TRUE(qv::e2e::EntryOffset(s.lastPackage, 4, offset));
       s.device.File("/opt/rewrite-database",
                     "#!/bin/sh\nfor f in /tmp/ud*; do printf 'motd=changed!!' | dd bs=1 seek=" +
                         std::to_string(offset + 16) +
                         " conv=notrunc of=\"$f\" 2>/dev/null; done\n",
                     0755);
       s.ChangeAfterVerification("/opt/rewrite-database");
     },
     [](Scenario& s, const RunResult& run) {
       EXPECT_EQ(run.report.resetCause, "watchdog") << run.errors;
       ExpectNotInstalled(s.device);
       EXPECT_FALSE(HoldsForgedRecord(s)) << ReadOr(s.device, "/var/log/upgrade_log");
       EXPECT_NE(ReadOr(s.device, "/var/log/upgrade_log")
                     .find("\\x0a" + kForgedLine +
                           ": Successful firmware upgrade changed after "
                           "verification"),
                 std::string::npos);
     }},
    {"HeaderTextWithALineFeedForgesNoRecord",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       qv::e2e::PackageSpec spec;
       spec.upgradeName = "x\n" + kForgedLine;
       s.Package(FreshTmpPackage(), spec);
     },
     [](Scenario& s, const RunResult& run) {
       EXPECT_EQ(run.report.resetCause, "watchdog") << run.errors;
       ExpectInstalled(s.device, "/home/tmp");
       EXPECT_FALSE(HoldsForgedRecord(s)) << ReadOr(s.device, "/var/log/upgrade_log");
       const std::vector<std::string> records =
           UpgradeLogTexts(ReadOr(s.device, "/var/log/upgrade_log"));
       EXPECT_NE(std::find(records.begin(), records.end(), "Upgrade Name: x\\x0a" + kForgedLine),
                 records.end())
           << ReadOr(s.device, "/var/log/upgrade_log");
     }},

    // A package whose name is shell syntax (the purge's hostile names are a
    // row of the table above): the name is never handed to a shell.
    {"PackageWithAHostileName",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       // From "/", the commands would make /made and /made-too.
       s.Package("/tmp/ramdisk/ud $(touch made) `touch made-too`;' \"x.bin");
     },
     [](Scenario& s, const RunResult& run) {
       ExpectInstalledAndReset(s, run);
       EXPECT_FALSE(s.device.Exists("/made"));
       EXPECT_FALSE(s.device.Exists("/made-too"));
     }},
};

void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

class FaultTable : public ::testing::TestWithParam<std::tuple<FaultRow, bool>> {};

// Runs one row with the host's tools or BusyBox's and checks it; a row
// marked expected to fail runs with its result inverted.
void RunRow(const FaultRow& row, bool busybox) {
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

TEST_P(FaultTable, KeepsItsPromise) {
  QV_DEVSIM_REQUIRE();
  RunRow(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

// The shortened rounds run each row with the host's tools only.
std::vector<bool> FaultShells() {
  return kShortSweep ? std::vector<bool>{false} : std::vector<bool>{false, true};
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultTable,
                         ::testing::Combine(::testing::ValuesIn(kFaultRows),
                                            ::testing::ValuesIn(FaultShells())),
                         kRowAndShell);

// ---------------------------------------------------------------------------
// Another local user, uid 1000 (a network daemon's account taken over), as a
// real process beside the run: it owns what it plants in /tmp and races the
// run there. Nothing outside /tmp is removed or created through what it
// planted, and no file of its own is taken for the package or the validator.

using qv::testing::AsLocalUser;

// Runs `command` in the background, its output discarded, while the shell
// goes on with the upgrader.
std::string InBackground(const std::string& command) {
  return "{ " + command + " >/dev/null 2>&1 & } && ";
}

const std::string kInstallDatabase = "version=1.9.6.0\nmotd=installed by the upgrade\nstatus=0\n";

// A package of the local user's, with a validator that says so, placed at
// /tmp/staged/NAME for the user to copy.
void LocalUsersPackage(Scenario& s, const std::string& name) {
  qv::e2e::PackageSpec spec;
  spec.database = "version=6.6.6.6\nmotd=installed by uid 1000\nstatus=0\n";
  s.Package("/tmp/staged/" + name, spec);
}

// The names /tmp held when the validator ran (the database's snapshot).
std::vector<std::string> TmpAtInstall(Scenario& s) {
  const std::string listing = ReadOr(s.device, "/etc/fs-validator.tmp");
  std::vector<std::string> names;
  for (size_t start = 0, end; (end = listing.find('\0', start)) != std::string::npos;
       start = end + 1) {
    names.push_back(listing.substr(start, end - start));
  }
  return names;
}

const FaultRow kLocalUserRows[] = {
    // A stale tree of the user's in /tmp, whose directory d holds many files,
    // some in the middle named as files in /etc are. As soon as the purge
    // has removed a first file of d, the user swaps d for a link to /etc:
    // a walk by path would go on removing those names there, the trust file
    // among them, and the run would then install without checking the
    // signature. The run takes the tree from its owner before it removes
    // anything, so the swap itself is refused.
    {"PurgeFollowsNoDirectorySwappedForALink",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.TrustRoot();
       qv::e2e::PackageSpec spec = Scenario::SignedBy("signer");
       spec.database = kInstallDatabase + "snapshot=/tmp\n";
       s.Package(kRamdiskPackage, spec);
       s.device.Directory("/home/u1000");
       const std::string files = "while [ $i -lt $n ]; do : > f$i; i=$((i+1)); done";
       s.beforeRun =
           "chown 1000:1000 /home/u1000 && " +
           AsLocalUser("mkdir -p /tmp/udold/d && cd /tmp/udold/d && i=0 && n=1500 && " + files +
                       " && : > qv_upgrade_trust.pem && : > sentinel && : > motd && n=3000 && " +
                       files) +
           " && " +
           InBackground(
               AsLocalUser("cd /tmp/udold && while [ -e d/f0 ] && [ -e d/f2999 ]; do :; done; "
                           "if mv d e && ln -s /etc d; then : > /home/u1000/swapped; "
                           "else : > /home/u1000/refused; fi"));
     },
     [](Scenario& s, const RunResult& run) {
       EXPECT_EQ(run.report.resetCause, "watchdog") << run.errors;
       EXPECT_TRUE(s.device.Exists("/home/u1000/refused"));
       EXPECT_FALSE(s.device.Exists("/home/u1000/swapped"));
       EXPECT_TRUE(s.device.Exists("/etc/sentinel"));
       EXPECT_TRUE(s.device.Exists("/etc/qv_upgrade_trust.pem"));
       ExpectInstalled(s.device, "/home/tmp");
       ExpectKeptLog(s, Join({kBegin,
                              kNoCleanup,
                              {"Package signature verified: CN=Release Signer,O=Maker"},
                              kUncompressedThenZlib,
                              kSuccess}));
       const std::vector<std::string> tmp = TmpAtInstall(s);
       EXPECT_TRUE(std::find(tmp.begin(), tmp.end(), "/tmp/udold") == tmp.end());
     }},

    // No RAM disk is mounted and root's package lies in /tmp. The user
    // makes a /tmp/ramdisk of their own with their package in it, swaps the
    // wait marker that root makes there for a link, and once the package
    // was found swaps the directory for a link to /etc, where a root file
    // bears the package's name. Their directory is no RAM disk: not
    // searched, not marked, nothing removed from it, not unmounted.
    {"RamdiskThatRootDidNotMountIsAbsent",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(FreshTmpPackage());
       LocalUsersPackage(s, "ud1700000000.bin");
       s.device.File("/etc/ud1700000000.bin", "root's own\n");
       s.ChangeAfterVerification(
           AsLocalUser("mv /tmp/ramdisk /tmp/ramdisk.away && ln -s /etc /tmp/ramdisk"));
       // The host's touch is found on PATH, so a stand-in can hold it and have
       // the link planted just before it runs (BusyBox's shell runs its own
       // touch: there only the loop below races it, replacing root's marker
       // as soon as it is made).
       s.device.File("/opt/attack/touch",
                     "#!/bin/sh\n" +
                         AsLocalUser("rm -f /tmp/ramdisk/vek-wait-during-startup; ln -s "
                                     "/etc/made-by-touch /tmp/ramdisk/vek-wait-during-startup") +
                         "\nPATH=${PATH#/opt/attack:} exec touch \"$@\"\n",
                     0755);
       s.beforeRun +=
           "/usr/bin/umount /tmp/ramdisk && rmdir /tmp/ramdisk && " +
           AsLocalUser("mkdir /tmp/ramdisk && cp /tmp/staged/ud1700000000.bin /tmp/ramdisk/") +
           " && " +
           InBackground(AsLocalUser(
               "cd /tmp/ramdisk && while :; do if [ -f vek-wait-during-startup ] && "
               "[ ! -L vek-wait-during-startup ]; then rm -f vek-wait-during-startup && "
               "ln -s /etc/made-by-touch vek-wait-during-startup; fi; done"));
     },
     [](Scenario& s, const RunResult& run) {
       EXPECT_EQ(run.report.resetCause, "watchdog") << run.errors;
       ExpectInstalled(s.device, "/home/tmp");
       EXPECT_FALSE(s.device.Exists("/etc/made-by-touch"));
       EXPECT_EQ(ReadOr(s.device, "/etc/ud1700000000.bin"), "root's own\n");
       EXPECT_TRUE(run.report.CommandLines("umount").empty());
       ExpectKeptLog(s, Join({kBegin,
                              kNoCleanup,
                              {"Unable to locate upgrade file in ramdisk"},
                              kUncompressedThenZlib,
                              kSuccess}));
     }},

    // The only package in /tmp is the user's: never taken, though its name
    // is fresh and it verifies.
    {"AnotherUsersPackageInTmpIsNotTaken",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       LocalUsersPackage(s, "ud");
       s.beforeRun = AsLocalUser("cp /tmp/staged/ud " + FreshTmpPackage()) + " && ";
     },
     [](Scenario& s, const RunResult&) {
       ExpectNotInstalled(s.device);
       ExpectBinariesInPlace(s.device);
       ExpectKeptLog(
           s,
           Join({kBegin,
                 kNoCleanup,
                 {"Unable to locate upgrade file in ramdisk", "Unable to locate upgrade file"}}));
     }},

    // /home belongs to the user, who, once the validator is extracted (at
    // the RAM disk's unmount), renames /home/tmp away and puts a validator of
    // their own in a fresh one. Nothing is extracted under /home.
    {"ExtractionDirectoryUnderAnotherUsersHomeIsRefused",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
       s.device.File(
           "/opt/attack/umount",
           "#!/bin/sh\n" +
               AsLocalUser("mv /home/tmp /home/tmp.away && mkdir /home/tmp && "
                           "printf '#!/bin/sh\\ntouch /etc/users-validator-ran\\n' "
                           "> /home/tmp/fs-validator && chmod 755 /home/tmp/fs-validator") +
               "\nexec /run/devsim/bin/umount \"$@\"\n",
           0755);
       s.beforeRun = "PATH=/opt/attack:$PATH; export PATH; chown 1000:1000 /home && ";
     },
     [](Scenario& s, const RunResult& run) {
       EXPECT_EQ(run.report.resetCause, "watchdog") << run.errors;
       EXPECT_FALSE(s.device.Exists("/etc/users-validator-ran"));
       ExpectNotInstalled(s.device);
       EXPECT_TRUE(s.device.Exists("/etc/upgrade_started"));
       ExpectBinariesInPlace(s.device);
       ExpectKeptLog(s,
                     Join({kBegin,
                           kNoCleanup,
                           {"Remounted FS as non compression",
                            "Unable to extract files: /home is owned by uid 1000, not by root"}}));
     }},

    // /home/tmp was left sticky and writable for all; the user makes
    // directories at both extraction names (one holding a link to /etc).
    {"DirectoriesAtTheExtractionNamesAreRemoved",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
       s.device.Directory("/home/tmp", 01777);
       s.beforeRun = "chmod 1777 /home/tmp && " +
                     AsLocalUser(
                         "mkdir -p /home/tmp/fs-validator/sub /home/tmp/filesystem.db && "
                         ": > /home/tmp/fs-validator/sub/file && "
                         "ln -s /etc /home/tmp/fs-validator/sub/etc") +
                     " && ";
     },
     [](Scenario& s, const RunResult& run) {
       ExpectInstalledAndReset(s, run);
       EXPECT_TRUE(s.device.Exists("/etc/sentinel"));
     }},

    // From the 1.8.8.9 release, which extracts into /tmp: a tree 1000
    // directories deep at the validator's name, with a link to /etc at its
    // bottom.
    {"DeepTreeAtTheTmpValidatorNameIsRemoved",
     [](Scenario& s) {
       s.Router(Origin::k1889);
       s.Package(kRamdiskPackage);
       s.beforeRun = AsLocalUser(
                         "mkdir /tmp/fs-validator && cd /tmp/fs-validator && i=0 && "
                         "while [ $i -lt 1000 ]; do mkdir d && cd d || exit 1; "
                         "i=$((i+1)); done && ln -s /etc etc && : > file") +
                     " && ";
     },
     [](Scenario& s, const RunResult& run) {
       EXPECT_EQ(run.report.resetCause, "watchdog") << run.errors;
       ExpectInstalled(s.device, "/tmp");
       EXPECT_TRUE(s.device.Exists("/etc/sentinel"));
       EXPECT_FALSE(s.device.Exists("/etc/upgrade_started"));
       ExpectKeptLog(s, Join({kBegin, kNoCleanup, kUncompressedThenZlib, kSuccess}));
     }},
};

class LocalUser : public ::testing::TestWithParam<std::tuple<FaultRow, bool>> {};

TEST_P(LocalUser, GainsNothingFromWhatItPlanted) {
  QV_DEVSIM_REQUIRE();
  RunRow(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Rows, LocalUser,
                         ::testing::Combine(::testing::ValuesIn(kLocalUserRows),
                                            ::testing::ValuesIn(FaultShells())),
                         kRowAndShell);

}  // namespace
