// The fault table: one promise a row, each row run with the host's tools and
// with BusyBox's. The rows of the tables above that already hold a promise
// under a fault (a full flash while the validator is extracted, leftovers of
// an interrupted extraction, the validator changed or the package renamed
// over after verification, hostile names for the purge, a stubborn
// watchdog program, links and a FIFO at some of the names in /tmp) count as
// rows of this one; the README lists them all with the command for each.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/upgrade_scenario.h"
#include "tests/support/device_required.h"
#include "utils/tmp_paths.h"

namespace qv::e2e {
namespace {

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
       ExpectKilledAfterTheTermWait(run.report, "fake-led");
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

class FaultTable : public ::testing::TestWithParam<std::tuple<FaultRow, bool>> {};

TEST_P(FaultTable, KeepsItsPromise) {
  QV_DEVSIM_REQUIRE();
  RunRow(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultTable,
                         ::testing::Combine(::testing::ValuesIn(kFaultRows),
                                            ::testing::ValuesIn(FaultShells())),
                         kRowAndShell);

}  // namespace

void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

}  // namespace qv::e2e
