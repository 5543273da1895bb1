// Whole upgrade runs of the real upgrader on the simulated router: each row
// is a device image and its packages, the records the run must leave in the
// kept upgrade log (time stamps aside), the stub commands it must run, and
// the state and report it must leave behind. Every row runs once with the
// host's tools and once with BusyBox's.
#include <gtest/gtest.h>
#include <signal.h>
#include <syslog.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/upgrade_scenario.h"
#include "tests/support/device_required.h"

namespace qv::e2e {
namespace {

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

// The run stopped before the daemons: none was killed, no companion ran.
void ExpectNothingStopped(const Report& report) {
  for (const char* daemon : {"qv_monitor", "rsyslogd", "msp-aztech"}) {
    EXPECT_TRUE(report.SignalsOf(daemon).empty()) << daemon;
  }
  EXPECT_TRUE(report.SignalsOf("fake-watchdog").empty());
  EXPECT_TRUE(report.SignalsOf("fake-led").empty());
}
const std::vector<std::string> kInstall19xxCommands = {
    "mount -o remount,compr=none /", "umount /tmp/ramdisk/", "mount -o remount,compr=zlib /",
    "systemctl preset-all", "systemctl mask user@example.com"};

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

// A 1.9 router with a good package in the RAM disk.
void GoodPackage(Scenario& s) {
  s.Router(Origin::k19xxDigest);
  s.Package(kRamdiskPackage);
}

// A run that needed the clean-up extracts compressed: its records from the
// clean-up on, and its stub commands.
const std::vector<std::string> kCleanupThenZlib = {"Running cleanup to allow for upgrade",
                                                   "Remounted FS as zlib compression"};
const std::vector<std::string> kCleanupCommands = {"mount -o remount,compr=zlib /",
                                                   "umount /tmp/ramdisk/", "systemctl preset-all",
                                                   "systemctl mask user@example.com"};

// Files of the static, extra-program and log stages of the clean-up.
const char* const kRemovedByTheCleanup[] = {"/web/config/ifaces-dmz.asp", "/usr/sbin/bgpd",
                                            "/usr/share/glib-2.0/schemas/gschemas.compiled"};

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
       EXPECT_EQ(
           run.report.SyslogMessages(LOG_ERR),
           std::vector<std::string>{"Upgrade Error: Modem is not running valid origin version"});
       // The service manager stays held until the reset.
       EXPECT_EQ(run.report.SignalsOf("service-manager"), std::vector<int>{SIGINT});
       ExpectNotInstalled(s.device);
     }},

    {"CleanupShortOfTheMinimum",
     GoodPackage,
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

    {"CleanupReachingTheMinimumGoesOn", GoodPackage, Join({kBegin, kCleanupThenZlib, kSuccess}),
     kCleanupCommands,
     [](Scenario& s, const RunResult&) { ExpectInstalled(s.device, "/home/tmp"); },
     Figure::kCleanupEnd, kMinimum},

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

    {"Release19xxSucceeds", GoodPackage, kWholeRun, kInstall19xxCommands,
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
     kWholeRun, kInstall19xxCommands,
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
     kWholeRun, kInstall19xxCommands,
     [](Scenario& s, const RunResult&) {
       ExpectInstalled(s.device, "/home/tmp");
       EXPECT_EQ(s.device.Inspect({"readlink", "/var/log/upgrade_log"}).output,
                 "/data/log/upgrade_log\n");
     }},

    {"ExtractionDirectoryThatIsALinkIsReplacedAndNothingIsRemovedThroughIt",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.device.File("/etc/filesystem.db", "kept\n");
       s.device.File("/etc/fs-validator", "kept\n");
       s.device.Symlink("/home/tmp", "/etc");
       s.Package(kRamdiskPackage);
     },
     kWholeRun, kInstall19xxCommands,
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
     kWholeRun, kInstall19xxCommands,
     [](Scenario& s, const RunResult&) {
       ExpectInstalled(s.device, "/home/tmp");
       EXPECT_EQ(ReadOr(s.device, "/etc/qv_version"), "1.9.6.0\n");
     }},

    {"Release1889Succeeds",
     [](Scenario& s) {
       s.Router(Origin::k1889);
       s.Package(kRamdiskPackage);
     },
     kWholeRun,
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
     kWholeRun, kInstall19xxCommands,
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
     kWholeRun, kInstall19xxCommands,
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
     kWholeRun, kInstall19xxCommands,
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
     kWholeRun, kInstall19xxCommands,
     [](Scenario& s, const RunResult&) { ExpectInstalled(s.device, "/home/tmp"); }},

    {"PackageWithALongNameIsOpenedByItsWholePath",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       // "/tmp/ramdisk//" and this name make 39 characters: a path cut to
       // fit a small buffer would name no file, or another one.
       s.Package("/tmp/ramdisk/ud-k7xxx-1.9.6.0-full.bin");
     },
     kWholeRun, kInstall19xxCommands,
     [](Scenario& s, const RunResult&) { ExpectInstalled(s.device, "/home/tmp"); }},

    {"RamdiskPackageComesBeforeTmp",
     [](Scenario& s) {
       s.Router(Origin::k19xxDigest);
       s.Package(kRamdiskPackage);
       qv::e2e::PackageSpec damaged;
       damaged.corrupt = true;
       s.Package(FreshTmpPackage(), damaged);
     },
     kWholeRun, kInstall19xxCommands,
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

    {"ExactlyTheRequiredSpaceNeedsNoCleanup", GoodPackage,
     Join({kBegin,
           {"No cleanup run as already enough space", "Free space: 157286400",
            "Required Free space: 157286400"},
           kUncompressedThenZlib,
           kSuccess}),
     kInstall19xxCommands,
     [](Scenario& s, const RunResult&) { ExpectInstalled(s.device, "/home/tmp"); }, Figure::kFirst,
     kRequired},

    {"OneBlockShortCleansUpAndCompresses", GoodPackage, Join({kBegin, kCleanupThenZlib, kSuccess}),
     kCleanupCommands,
     [](Scenario& s, const RunResult&) { ExpectInstalled(s.device, "/home/tmp"); }, Figure::kFirst,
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
       spec.database =
           "version=1.9.6.0\nmotd=installed by the upgrade\nstatus=0\n"
           "snapshot=/tmp /tmp/sub\n";
       s.Package(kRamdiskPackage, spec);
     },
     kWholeRun, kInstall19xxCommands,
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
       for (const char* gone :
            {"/tmp/ud etc", "/tmp/ud\nhome", "/tmp/ud'q", "/tmp/ud\"q", "/tmp/udold"}) {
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
     kWholeRun, kInstall19xxCommands,
     [](Scenario&, const RunResult& run) {
       ExpectKilledAfterTheTermWait(run.report, "fake-watchdog");
       EXPECT_EQ(run.report.SignalsOf("fake-led"), std::vector<int>{SIGTERM});
     }},

    {"SecondRunAfterBinariesWereNeverRestored",
     [](Scenario& s) {
       // An earlier run parked the binaries and never put them back: parking
       // fails at once, and restoring puts all three back.
       s.Router(Origin::k19xxDigest, /*onlyParkedBinaries=*/true);
       s.Package(kRamdiskPackage);
     },
     kWholeRun, kInstall19xxCommands,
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
       spec.database =
           "version=1.9.6.0\nmotd=installed by the upgrade\nstatus=0\n"
           "leave_free_kib=100\n";
       s.Package(kRamdiskPackage, spec);
     },
     kWholeRun, kInstall19xxCommands,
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
                           kCleanupThenZlib,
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
     Join({kBegin, kCleanupThenZlib, kSuccess}), kCleanupCommands,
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
const Row kCleanupRow = {"CleanupShortOfTheRequirementInstalls",
                         [](Scenario& s) {
                           s.Router(Origin::k19xxDigest);
                           s.Package(kRamdiskPackage);
                           // Between the minimum and the requirement: every stage runs, what
                           // the stages remove goes, and the run goes on compressed.
                           s.device.FreeSpace(100 * kMiB);
                           for (const char* removed : kRemovedByTheCleanup)
                             s.device.File(removed, "x\n");
                         },
                         Join({kBegin, kCleanupThenZlib, kSuccess}), kCleanupCommands,
                         [](Scenario& s, const RunResult& run) {
                           ExpectInstalled(s.device, "/home/tmp");
                           EXPECT_FALSE(s.device.Exists("/etc/upgrade_started"));
                           ExpectBinariesInPlace(s.device);
                           ExpectQuiescedAndHandedOver(run.report);
                           for (const char* removed : kRemovedByTheCleanup) {
                             EXPECT_FALSE(s.device.Exists(removed)) << removed;
                           }
                         }};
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

INSTANTIATE_TEST_SUITE_P(Table, UpgradeRun,
                         ::testing::Combine(::testing::ValuesIn(kRows), ::testing::Bool()),
                         kRowAndShell);

INSTANTIATE_TEST_SUITE_P(Cleanup, UpgradeRun,
                         ::testing::Combine(::testing::Values(kCleanupRow), ::testing::Bool()),
                         kRowAndShell);

}  // namespace

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const Row* FindRow(const std::string& name) {
  if (name == kCleanupRow.name) return &kCleanupRow;
  for (const Row& candidate : kRows) {
    if (candidate.name == name) return &candidate;
  }
  return nullptr;
}

}  // namespace qv::e2e
