// Another local user, uid 1000 (a network daemon's account taken over), as a
// real process beside the run: it owns what it plants in /tmp and races the
// run there. Nothing outside /tmp is removed or created through what it
// planted, and no file of its own is taken for the package or the validator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/upgrade_scenario.h"
#include "tests/support/device_required.h"
#include "tests/support/local_user.h"

namespace qv::e2e {
namespace {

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
       ExpectKeptLog(s, kWholeRun);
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
}  // namespace qv::e2e
