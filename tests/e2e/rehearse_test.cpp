// devsim rehearse from end to end, as a firmware engineer uses it: packages
// made with udpack create, rehearsed on routers of both origin releases, one
// the device refuses and one whose validator fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/support/device_required.h"
#include "tests/support/host_shell.h"
#include "tests/support/signing_keys.h"
#include "tools/common/json.h"
#include "tools/devsim/testing/devsim.h"

namespace {

using qv::devsim::testing::ShellQuote;
using qv::testing::RunOnHost;
using namespace qv::tools::json;

const std::string kFixtures = QV_E2E_FIXTURES_DIR;

class RehearseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/var/tmp/qv-rehearse-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    std::string ignored;
    RunOnHost("rm -rf " + ShellQuote(dir_), ignored);
  }

  // A package as an engineer makes it (release 1.9.6.0, newer than either
  // origin, as a device that requires signatures demands): a large padding
  // entry, two more, the validator stand-in (entry 3) and a database (entry
  // 4) that names the validator's exit status and holds the `extra` lines
  // (see fs-validator). `bytes` is the size of the padding.
  std::string MakePackage(const std::string& name, const std::string& status, long bytes,
                          const std::string& extra = "") {
    const std::string db = dir_ + "/" + name + ".db";
    std::string out;
    EXPECT_EQ(RunOnHost("printf 'version=1.9.6.0\\nmotd=rehearsed\\nstatus=" + status + "\\n" +
                            extra + "' > " + ShellQuote(db) + " && truncate -s " +
                            std::to_string(bytes) + " " + ShellQuote(dir_ + "/rootfs") +
                            " && printf k > " + ShellQuote(dir_ + "/kernel"),
                        out),
              0);
    const std::string package = dir_ + "/" + name;
    EXPECT_EQ(RunOnHost(std::string(QV_UDPACK) + " --quiet create --release-name 1.9.6.0 -o " +
                            ShellQuote(package) + " " + ShellQuote(dir_ + "/rootfs") + " " +
                            ShellQuote(dir_ + "/kernel") + " " + ShellQuote(dir_ + "/kernel") +
                            " " + ShellQuote(kFixtures + "/fs-validator") + " " + ShellQuote(db) +
                            " 2>/dev/null",
                        out),
              0);
    return package;
  }

  // PACKAGE signed by `signer` of the test hierarchy (see SigningKeys).
  std::string Sign(const std::string& package, const std::string& signer) {
    const qv::testing::SigningKeys& keys = qv::testing::SigningKeys::Get();
    const std::string out = package + "." + signer;
    std::string chain = signer == "signer" ? " --chain " + ShellQuote(keys / "inter.pem") : "";
    std::string text;
    EXPECT_EQ(
        RunOnHost(std::string(QV_UDPACK) + " sign --cert " + ShellQuote(keys / (signer + ".pem")) +
                      " --key " + ShellQuote(keys / (signer + ".key")) + chain + " -o " +
                      ShellQuote(out) + " " + ShellQuote(package) + " 2>&1",
                  text),
        0)
        << text;
    return out;
  }

  // Rehearses with --json; the summary object and devsim's exit status.
  Json Rehearse(const std::string& package, const std::string& extra, int& status) {
    std::string out;
    status = RunOnHost(std::string(QV_TEST_DEVSIM) + " rehearse " + ShellQuote(package) +
                           " --json " + extra + " --upgrader " + ShellQuote(QV_UPGRADER),
                       out);
    Json summary;
    std::string error;
    EXPECT_TRUE(ParseJson(out, summary, error)) << error << "\n" << out;
    return summary;
  }

  std::string dir_;
};

std::vector<std::string> Strings(const Json& array) {
  std::vector<std::string> out;
  for (const Json& item : JsonItems(array, "")) out.push_back(JsonText(item));
  return out;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  for (const std::string& s : list) {
    if (s == item) return true;
  }
  return false;
}

TEST_F(RehearseTest, OutcomesOfPackagesOnBothOrigins) {
  QV_DEVSIM_REQUIRE();
  const long kLarge = 21L * 1024 * 1024;
  struct Case {
    const char* name;
    const char* package;
    const char* validatorStatus;
    long padding;
    const char* from;
    int exitStatus;
    const char* kind;
    const char* step;
    const char* lastRecord;  // the record the outcome rests on
    const char* validator;   // the summary's validator line
    int validatorExit;       // its "exit_status", -1 for null
    int validatorSignal;     // its "signal", -1 for null
    const char* extra = "";  // more database lines
  };
  const Case cases[] = {
      {"installs from 1.9", "ud19.bin", "0", kLarge, "1.9", 0, "installed", "",
       "Successful firmware upgrade", "ran, exit status 0", 0, -1},
      {"installs from 1.8.8.9", "ud1889.bin", "0", kLarge, "1.8.8.9", 0, "installed", "",
       "Successful firmware upgrade", "ran, exit status 0", 0, -1},
      // 20 MiB or less: the device does not take it for a package.
      {"too small a package is refused", "udsmall.bin", "0", 1024, "1.9", 1, "refused",
       "finding the package (its name must begin with \"ud\", it must be larger than 20 MiB)",
       "Unable to locate upgrade file", "not run", -1, -1},
      {"a failing validator", "udfail.bin", "3", kLarge, "1.9", 1, "failed", "the validator",
       "Unsuccessful firmware upgrade", "ran, exit status 3", 3, -1},
      {"a validator killed by a signal", "udkilled.bin", "0", kLarge, "1.8.8.9", 1, "failed",
       "the validator", "Unsuccessful firmware upgrade", "ran, ended by signal 9 (SIGKILL)", -1, 9,
       "do=kill -KILL $$\\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The watch learns of the validator from its exec; one that ends at once
    // can be gone before a busy machine's events are read (the summary then
    // says its end was not seen), so each validator here lives a second.
    const std::string package =
        MakePackage(c.package, c.validatorStatus, c.padding,
                    std::string("say=validator says why\\ndo=sleep 1\\n") + c.extra);
    int status = -1;
    const std::string keep = dir_ + "/keep-" + c.package;
    const Json s =
        Rehearse(package, std::string("--from ") + c.from + " --keep " + ShellQuote(keep), status);
    EXPECT_EQ(status, c.exitStatus);
    EXPECT_EQ(JsonText(s, "/outcome/kind"), c.kind);
    EXPECT_EQ(JsonText(s, "/outcome/step"), c.step);
    EXPECT_EQ(JsonText(s, "/outcome/reason"), c.lastRecord);
    EXPECT_EQ(JsonNumber(s, "/devsim_rehearsal"), 2);
    EXPECT_EQ(JsonText(s, "/from/kind"), "release");
    EXPECT_EQ(JsonText(s, "/from/release"), c.from);
    EXPECT_EQ(JsonText(s, "/reset/run_end"), "reset");
    EXPECT_EQ(JsonText(s, "/reset/by"), "watchdog");
    EXPECT_EQ(JsonNumber(s, "/reset/countdown_ms"), 5000);
    EXPECT_EQ(JsonText(s, "/signature/state"), "none");
    // A run that did not install shows the end of what it printed, the
    // validator's standard error among it (a killed one says nothing).
    const std::vector<std::string> tail = Strings(JsonAt(s, "/output_tail"));
    EXPECT_EQ(Contains(tail, "validator says why"),
              std::string(c.kind) == "failed" && c.validatorSignal < 0);
    const std::vector<std::string> log = Strings(JsonAt(s, "/log"));
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.front().find(" - Upg: V0.0.1: Beginning upgrade"), std::string::npos);
    EXPECT_TRUE(JsonItems(s, "/parked").empty());
    EXPECT_GT(JsonNumber(s, "/free/at_boot"), 0);
    const std::vector<std::string> changed = Strings(JsonAt(s, "/flash/changed"));
    EXPECT_TRUE(Contains(changed, "/var/log/upgrade_log"));
    const bool installed = std::string(c.kind) == "installed";
    EXPECT_EQ(JsonBool(s, "/marker"), !installed);
    EXPECT_EQ(JsonBool(s, "/validator/ran"), installed || std::string(c.kind) == "failed");
    // How the validator ended, as the device saw it, in the JSON and the text.
    // On a machine so busy that the kernel dropped process events, a failed
    // validator's end may go unseen: then it says so and gives no status,
    // never a wrong one.
    const bool unseen = std::string(c.kind) == "failed" && !JsonBool(s, "/validator/end_seen");
    const auto orNull = [unseen](int n) { return n < 0 || unseen ? Json() : Json(n); };
    EXPECT_EQ(JsonAt(s, "/validator/exit_status"), orNull(c.validatorExit));
    EXPECT_EQ(JsonAt(s, "/validator/signal"), orNull(c.validatorSignal));
    std::ifstream text(keep + "/summary.txt");
    const std::string summary((std::istreambuf_iterator<char>(text)),
                              std::istreambuf_iterator<char>());
    const std::string line =
        unseen ? "ran, exit status not 0 (its end was not seen)" : std::string(c.validator);
    EXPECT_NE(summary.find("\nvalidator:  " + line + "\n"), std::string::npos) << summary;
    EXPECT_EQ(Contains(changed, "/etc/motd"), JsonBool(s, "/validator/ran"));
    EXPECT_EQ(Contains(Strings(JsonAt(s, "/flash/added")), "/etc/fs-validator.ran"),
              JsonBool(s, "/validator/ran"));
    // A run from 1.8.8.9 rewrites the service configuration.
    EXPECT_EQ(Contains(Strings(JsonAt(s, "/flash/removed")), "/etc/systemd/system/default.target"),
              std::string(c.from) == "1.8.8.9" && JsonBool(s, "/validator/ran"));
  }
}

// --keep leaves the flash, the report and the log, and says so; the text
// summary names the outcome, and the kept flash boots again.
TEST_F(RehearseTest, KeepLeavesFlashReportAndLog) {
  QV_DEVSIM_REQUIRE();
  const std::string package = MakePackage("ud1.bin", "0", 21L * 1024 * 1024);
  const std::string keep = dir_ + "/kept";
  std::string out;
  EXPECT_EQ(
      RunOnHost(std::string(QV_TEST_DEVSIM) + " rehearse " + ShellQuote(package) + " --keep " +
                    ShellQuote(keep) + " --busybox --upgrader " + ShellQuote(QV_UPGRADER),
                out),
      0);
  EXPECT_NE(out.find("outcome:    installed: Successful firmware upgrade\n"), std::string::npos)
      << out;
  EXPECT_NE(
      out.find("kept in " + keep +
               ": state/flash.img, report.json, upgrade_log, run.log, summary.txt, summary.json\n"),
      std::string::npos)
      << out;
  for (const char* file : {"/state/flash.img", "/report.json", "/upgrade_log", "/run.log"}) {
    struct stat st {};
    EXPECT_EQ(::stat((keep + file).c_str(), &st), 0) << file;
  }
  EXPECT_EQ(RunOnHost(std::string(QV_TEST_DEVSIM) + " run --boot-from " +
                          ShellQuote(keep + "/state") + " --no-service-manager -- cat /etc/motd",
                      out),
            0);
  EXPECT_EQ(out, "rehearsed\n");
  // A second rehearsal into the same folder is refused rather than mixing two.
  EXPECT_EQ(RunOnHost(std::string(QV_TEST_DEVSIM) + " rehearse " + ShellQuote(package) +
                          " --keep " + ShellQuote(keep) + " 2>&1",
                      out),
            2);
  EXPECT_NE(out.find("is not empty"), std::string::npos) << out;
}

// A signed fleet: with --trust the device holds the root as its trust file
// and takes only a package whose signer chains to it; the summary says who
// signed, or why the device refused.
TEST_F(RehearseTest, SignedPackagesAgainstATrustFile) {
  QV_DEVSIM_REQUIRE();
  const qv::testing::SigningKeys& keys = qv::testing::SigningKeys::Get();
  if (!keys.Ok()) GTEST_SKIP() << "the openssl command could not make the test certificates";
  ASSERT_EQ(::chmod((keys / "signer.key").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((keys / "stranger.key").c_str(), 0600), 0);
  const std::string plain = MakePackage("udsigned.bin", "0", 21L * 1024 * 1024);
  // A trust file the host holds privately still reaches the device as root's, 0644.
  ASSERT_EQ(::chmod((keys / "root.pem").c_str(), 0600), 0);
  const struct {
    const char* signer;
    int exitStatus;
    const char* kind;
    const char* step;
    const char* signature;
    const char* signerSubject;  // found in the signer's text
    const char* reasonPart;     // found in the refusal's reason
  } cases[] = {
      {"signer", 0, "installed", "", "verified", "Release Signer", nullptr},
      {"stranger", 1, "refused", "verifying the package signature", "refused", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signer);
    const std::string package = Sign(plain, c.signer);
    int status = -1;
    const Json s = Rehearse(package, "--trust " + ShellQuote(keys / "root.pem"), status);
    EXPECT_EQ(status, c.exitStatus);
    EXPECT_EQ(JsonText(s, "/outcome/kind"), c.kind);
    EXPECT_EQ(JsonText(s, "/outcome/step"), c.step);
    EXPECT_EQ(JsonText(s, "/signature/state"), c.signature);
    if (c.signerSubject != nullptr) {
      EXPECT_NE(JsonText(s, "/signature/signer").find(c.signerSubject), std::string::npos);
    } else {
      const std::string reason = JsonText(s, "/signature/reason");
      EXPECT_FALSE(reason.empty());
      EXPECT_EQ(JsonText(s, "/outcome/reason"), "Unable to verify package signature: " + reason);
      EXPECT_FALSE(JsonBool(s, "/validator/ran"));
    }
  }
}

// A second upgrade on the flash a first rehearsal kept: --boot-from STATE
// compares with that flash, not an image, and leaves STATE as it was; the
// state given as --from is told apart from an image.
TEST_F(RehearseTest, SecondUpgradeOnAKeptState) {
  QV_DEVSIM_REQUIRE();
  const std::string first = MakePackage("udfirst.bin", "0", 21L * 1024 * 1024);
  const std::string keep = dir_ + "/first";
  std::string out;
  ASSERT_EQ(RunOnHost(std::string(QV_TEST_DEVSIM) + " rehearse " + ShellQuote(first) + " --keep " +
                          ShellQuote(keep) + " --upgrader " + ShellQuote(QV_UPGRADER),
                      out),
            0)
      << out;
  // devsim report DIR prints the kept summary.
  std::string reported;
  EXPECT_EQ(RunOnHost(std::string(QV_TEST_DEVSIM) + " report " + ShellQuote(keep), reported), 0);
  EXPECT_EQ(reported, out);
  std::string kept;
  ASSERT_EQ(RunOnHost("md5sum < " + ShellQuote(keep + "/state/flash.img"), kept), 0);

  const std::string second = MakePackage("udsecond.bin", "0", 21L * 1024 * 1024, "motd=second\\n");
  int status = -1;
  const Json s = Rehearse(second, "--boot-from " + ShellQuote(keep + "/state"), status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(JsonText(s, "/outcome/kind"), "installed");
  EXPECT_EQ(JsonText(s, "/from/kind"), "kept_state");
  EXPECT_EQ(JsonText(s, "/from/path"), keep + "/state");
  // Only this run's records, and the changes against the kept flash: the
  // first run installed the same version and left the validator's note.
  const std::vector<std::string> log = Strings(JsonAt(s, "/log"));
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.front().find("Beginning upgrade"), std::string::npos);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& r) {
                            return r.find("Beginning upgrade") != std::string::npos;
                          }),
            1);
  EXPECT_FALSE(Contains(Strings(JsonAt(s, "/flash/added")), "/etc/fs-validator.ran"));
  const std::vector<std::string> changed = Strings(JsonAt(s, "/flash/changed"));
  EXPECT_TRUE(Contains(changed, "/etc/motd"));
  EXPECT_FALSE(Contains(changed, "/etc/qv_version"));
  std::string after;
  ASSERT_EQ(RunOnHost("md5sum < " + ShellQuote(keep + "/state/flash.img"), after), 0);
  EXPECT_EQ(after, kept);

  const struct {
    std::string args;
    std::string message;
  } refusals[] = {
      {"--from " + ShellQuote(keep + "/state"),
       "holds a kept flash (flash.img), not an image of one; rehearse on it with --boot-from"},
      {"--boot-from " + ShellQuote(keep), "no kept flash at " + keep + "/flash.img"},
      {"--from 1.9 --boot-from " + ShellQuote(keep + "/state"), "exclude each other"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.args);
    EXPECT_EQ(RunOnHost(std::string(QV_TEST_DEVSIM) + " rehearse " + ShellQuote(second) + " " +
                            r.args + " --upgrader " + ShellQuote(QV_UPGRADER) + " 2>&1",
                        out),
              2);
    EXPECT_NE(out.find(r.message), std::string::npos) << out;
  }
}

// A validator that never exits: --timeout stops the device and the summary
// tells how far the run came (20 s: the validator starts after some seconds
// on a loaded machine).
TEST_F(RehearseTest, HungValidatorStopsAtTheTimeout) {
  QV_DEVSIM_REQUIRE();
  const std::string package =
      MakePackage("udhang.bin", "0", 21L * 1024 * 1024, "say=validator hangs\\nhang=1\\n");
  int status = -1;
  const Json s = Rehearse(package, "--timeout 20", status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(JsonText(s, "/outcome/kind"), "timed out");
  EXPECT_EQ(JsonText(s, "/outcome/reason"), "no reset within 20 s (--timeout)");
  EXPECT_EQ(JsonText(s, "/reset/run_end"), "timeout");
  EXPECT_EQ(JsonNumber(s, "/reset/timeout_s"), 20);
  EXPECT_TRUE(JsonAt(s, "/reset/by").is_null());
  // Its log was still in RAM: whether the validator ran is not known.
  EXPECT_TRUE(JsonAt(s, "/validator/ran").is_null());
  EXPECT_TRUE(Contains(Strings(JsonAt(s, "/output_tail")), "validator hangs"));
}

// Every change on the flash, itemised as rsync -ani does, and --diff's
// unified diffs of changed text files.
TEST_F(RehearseTest, FlashChangesItemisedWithDiffs) {
  QV_DEVSIM_REQUIRE();
  const std::string package =
      MakePackage("udattrs.bin", "0", 21L * 1024 * 1024,
                  "do=chmod 600 /etc/qv_version\\n"
                  "do=chown 5:6 /etc/systemd/system/default.target\\n"
                  "do=mkdir /etc/new\\ndo=ln -s /etc/motd /etc/new/link\\n"
                  "do=chattr +c /etc/systemd\\n"
                  "do=touch -d @0 /etc/motd\\n"
                  "do=rm /etc/systemd/system/getty.target.wants/user@example.com\\n");
  int status = -1;
  const Json s = Rehearse(package, "--diff", status);
  EXPECT_EQ(status, 0);
  std::map<std::string, std::pair<std::string, std::string>> items;  // path: change, target
  for (const Json& item : JsonItems(s, "/flash/items")) {
    items[JsonText(item, "/path")] = {JsonText(item, "/change"), JsonText(item, "/target")};
  }
  const struct {
    const char* path;
    const char* change;
    const char* target;
  } expected[] = {
      {"/etc/qv_version", ">fc.tp.....", ""},  // same size, new content and mode
      {"/etc/motd", ">fcst......", ""},
      {"/etc/systemd/system/default.target", ".f....og...", ""},  // owner and group alone
      {"/etc/new", "cd+++++++++", ""},
      {"/etc/new/link", "cL+++++++++", "/etc/motd"},
      {"/etc/systemd", ".d........z", ""},  // the compression attribute alone
      {"/etc/systemd/system/getty.target.wants/user@example.com", "*deleting", ""},
      {"/etc/fs-validator.ran", ">f+++++++++", ""},
      {"/etc", ".d..t......", ""},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.path);
    ASSERT_EQ(items.count(e.path), 1u);
    EXPECT_EQ(items[e.path].first, e.change);
    EXPECT_EQ(items[e.path].second, e.target);
  }
  // Unchanged paths are not listed.
  EXPECT_EQ(items.count("/usr/bin/vek"), 0u);
  const std::vector<std::string> diffs = Strings(JsonAt(s, "/flash/diffs"));
  EXPECT_TRUE(Contains(diffs,
                       "--- a/etc/qv_version\n+++ b/etc/qv_version\n@@ -1 +1 @@\n"
                       "-1.9.4.0\n+1.9.6.0\n"));
}

// A signed fleet in one command: both origins and an image the device does
// not recognise, each with either shell, in parallel; one table, and each
// failed cell names the directory it was kept in.
TEST_F(RehearseTest, FleetMatrixOfOriginsAndShells) {
  QV_DEVSIM_REQUIRE();
  const qv::testing::SigningKeys& keys = qv::testing::SigningKeys::Get();
  if (!keys.Ok()) GTEST_SKIP() << "the openssl command could not make the test certificates";
  ASSERT_EQ(::chmod((keys / "signer.key").c_str(), 0600), 0);
  const std::string package = Sign(MakePackage("udfleet.bin", "0", 21L * 1024 * 1024), "signer");
  std::string out;
  ASSERT_EQ(RunOnHost("mkdir -p " + ShellQuote(dir_ + "/img-a/etc") + " && echo 1.9.4.0 > " +
                          ShellQuote(dir_ + "/img-a/etc/qv_version"),
                      out),
            0);
  int status = -1;
  const Json table =
      Rehearse(package,
               "--from 1.9,1.8.8.9," + ShellQuote(dir_ + "/img-a") + " --busybox both --trust " +
                   ShellQuote(keys / "root.pem") + " -j 6",
               status);
  EXPECT_EQ(status, 1);  // the image's cells are refused
  EXPECT_EQ(JsonNumber(table, "/devsim_rehearsal_matrix"), 1);
  const struct {
    std::string origin;
    const char* shell;
    const char* kind;
    const char* signature;
    bool kept;
  } expected[] = {
      {"1.9", "host", "installed", "verified", false},
      {"1.9", "busybox", "installed", "verified", false},
      {"1.8.8.9", "host", "installed", "verified", false},
      {"1.8.8.9", "busybox", "installed", "verified", false},
      // No reference /usr/bin/vek: refused before the signature is looked at.
      {dir_ + "/img-a", "host", "refused", "none", true},
      {dir_ + "/img-a", "busybox", "refused", "none", true},
  };
  const Json& cells = JsonItems(table, "/cells");
  ASSERT_EQ(cells.size(), std::size(expected));
  std::string keptRoot;  // the fleet's folder, left for the kept cells
  for (size_t i = 0; i < cells.size(); ++i) {
    const Json& cell = cells[i];
    const auto& e = expected[i];
    SCOPED_TRACE(e.origin + " " + e.shell);
    EXPECT_EQ(JsonText(cell, "/origin"), e.origin);
    EXPECT_EQ(JsonText(cell, "/shell"), e.shell);
    EXPECT_EQ(JsonText(cell, "/outcome/kind"), e.kind);
    EXPECT_EQ(JsonText(cell, "/signature/state"), e.signature);
    EXPECT_GT(JsonNumber(cell, "/free/at_boot"), 0);
    EXPECT_GE(JsonNumber(cell, "/free/at_boot"), JsonNumber(cell, "/free/at_reset"));
    EXPECT_GT(JsonNumber(cell, "/milliseconds"), 0);
    EXPECT_EQ(JsonAt(cell, "/kept").is_null(), !e.kept);
    if (e.kept) {
      // The kept cell is a whole rehearsal: devsim report shows it.
      EXPECT_EQ(
          RunOnHost(std::string(QV_TEST_DEVSIM) + " report " + ShellQuote(JsonText(cell, "/kept")),
                    out),
          0);
      EXPECT_NE(out.find("outcome:    refused at the origin release check"), std::string::npos)
          << out;
      const std::string kept = JsonText(cell, "/kept");
      keptRoot = kept.substr(0, kept.rfind('/'));
    }
  }
  ASSERT_FALSE(keptRoot.empty());
  RunOnHost("rm -rf " + ShellQuote(keptRoot), out);
}

// A power cut right after each record of the package's run, each followed
// by a boot and the upgrade again: every cut leaves the kept log whole, and
// every rerun installs.
TEST_F(RehearseTest, PowerCutAfterEveryRecord) {
  QV_DEVSIM_REQUIRE();
  const std::string package = MakePackage("udcuts.bin", "0", 21L * 1024 * 1024);
  int status = -1;
  const Json table = Rehearse(package, "--power-cuts -j 8", status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(JsonNumber(table, "/devsim_power_cuts"), 1);
  const Json& rows = JsonItems(table, "/rows");
  ASSERT_GE(rows.size(), 12u);
  EXPECT_EQ(JsonNumber(table, "/records"), static_cast<double>(rows.size()));
  EXPECT_EQ(JsonText(rows.front(), "/after_record"), "Upg: V0.0.1: Beginning upgrade");
  EXPECT_EQ(JsonText(rows.back(), "/after_record"), "Successful firmware upgrade");
  size_t withLeftovers = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Json& row = rows[i];
    SCOPED_TRACE(JsonText(row, "/after_record"));
    EXPECT_EQ(JsonNumber(row, "/cut"), static_cast<double>(i + 1));
    EXPECT_TRUE(JsonBool(row, "/fell"));
    EXPECT_EQ(JsonText(row, "/after_cut/kept_log"), "whole");
    // The marker is made right after the first record and removed after the last.
    EXPECT_EQ(JsonBool(row, "/after_cut/marker"), i > 0);
    EXPECT_EQ(JsonItems(row, "/after_cut/parked").size(), i > 0 ? 3u : 0u);
    if (!JsonItems(row, "/after_cut/leftovers").empty()) ++withLeftovers;
    EXPECT_EQ(JsonText(row, "/rerun/kind"), "installed");
    EXPECT_FALSE(JsonBool(row, "/rerun/marker"));
    EXPECT_TRUE(JsonItems(row, "/rerun/parked").empty());
    EXPECT_TRUE(JsonAt(row, "/kept").is_null());
  }
  // The validator and its database are on the flash while it runs.
  EXPECT_EQ(withLeftovers, 1u);
}

}  // namespace
