// Permission, link and link-target checks on a small tree of files, links,
// dangling links and setuid files. The test process has a private /tmp, so
// the upgrade log the checks write is its own.
#include "utils/permissions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "tests/support/upgrade_log.h"
#include "utils/upgrade_log.h"

namespace {

using qv::testing::UpgradeLogStampLength;
using qv::testing::UpgradeLogTexts;
using qv::upgrader::utils::LinkExists;
using qv::upgrader::utils::VerifyLink;
using qv::upgrader::utils::VerifyPermissions;

// SetUpTestSuite creates this directory with a plain mkdir and nothing here removes it, so the
// suite needs a /tmp where the name is still free.
const std::string kRoot = "/tmp/perm";

// The upgrade log with the time stamps taken off, each record ending in a
// line feed.
std::string LogWithoutStamps() {
  std::string out;
  // With no records the result is the empty string, which is how VerdictsAndRecords tells that a
  // call logged nothing.
  for (const std::string& text : UpgradeLogTexts()) out += text + "\n";
  return out;
}

// The stream is a temporary, closed before chmod runs. The mode is set last because the umask
// trims the mode of a new file and a write can clear the setuid bit. A failed ASSERT returns from
// this helper only; the caller goes on.
void MakeFile(const std::string& name, mode_t mode) {
  std::ofstream(kRoot + "/" + name) << "x";
  ASSERT_EQ(::chmod((kRoot + "/" + name).c_str(), mode), 0);
}

// symlink stores the target text as given and never looks it up, so a missing path, a relative
// name or a 200-character string all make a valid link.
void MakeLink(const std::string& name, const std::string& target) {
  ASSERT_EQ(::symlink(target.c_str(), (kRoot + "/" + name).c_str()), 0);
}

// The tree is built once and shared by the tests, so a test that changed it would affect the
// others. Only the log is reset for each test.
class PermissionChecks : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(::mkdir(kRoot.c_str(), 0755), 0);
    // mkdir's mode is subject to the umask, so it is set again exactly: the "directory is no link"
    // case expects 16877, which is 040000 + 0755 (16384 + 493).
    ASSERT_EQ(::chmod(kRoot.c_str(), 0755), 0);
    MakeFile("plain", 0644);
    MakeFile("setuid", 04755);
    MakeFile("private", 0600);
    MakeLink("to_private", kRoot + "/private");
    MakeLink("dangling", kRoot + "/nowhere");
    MakeLink("devnull", "/dev/null");
    MakeLink("relative", "private");
    // Longer than the 128 bytes of target that the last two cases expect VerifyLink to read.
    MakeLink("long", std::string(200, 'a'));
  }
  void SetUp() override { ::unlink(qv::upgrader::utils::kUpgradeLogPath); }
};

struct Case {
  // Used only as the trace text that names the failing case.
  const char* name;
  // Runs one check with the given logFailures flag.
  std::function<bool(bool)> check;
  // Expected for both values of the flag: logging must not change the answer.
  bool verdict;
  // What the log holds after the call with logFailures set (PATH stands for
  // the path checked).
  std::string record;
};

std::string P(const std::string& name) { return kRoot + "/" + name; }

TEST_F(PermissionChecks, VerdictsAndRecords) {
  // A local, so the one lambda that uses it captures it by copy; the others need only P and kRoot,
  // which have namespace scope.
  const std::string longTarget(200, 'a');
  // Modes are logged in decimal: 0644 is 420, 0755 is 493, 0600 is 384 and 0777 is 511. The setuid
  // bit is dropped from the actual mode but not from the expected one, so a 04755 file matches
  // 0755, while expecting 04755 compares 2541 (2048 + 493) with 493 and fails. LinkExists logs the
  // whole st_mode, file type included: 33188 is 0100000 + 0644.
  const Case cases[] = {
      {"equal bits", [](bool l) { return VerifyPermissions(P("plain"), 0644, l); }, true, ""},
      {"different bits", [](bool l) { return VerifyPermissions(P("plain"), 0755, l); }, false,
       "Expected permissions 493\nActual permissions 420\n"},
      {"setuid ignored", [](bool l) { return VerifyPermissions(P("setuid"), 0755, l); }, true, ""},
      {"setuid expected never matches",
       [](bool l) { return VerifyPermissions(P("setuid"), 04755, l); }, false,
       "Expected permissions 2541\nActual permissions 493\n"},
      {"link followed", [](bool l) { return VerifyPermissions(P("to_private"), 0600, l); }, true,
       ""},
      {"link's own bits not used",
       [](bool l) { return VerifyPermissions(P("to_private"), 0777, l); }, false,
       "Expected permissions 511\nActual permissions 384\n"},
      {"missing path", [](bool l) { return VerifyPermissions(P("missing"), 0644, l); }, false,
       "Unable to stat " + P("missing") + "\n"},
      {"dangling link stat", [](bool l) { return VerifyPermissions(P("dangling"), 0777, l); },
       false, "Unable to stat " + P("dangling") + "\n"},

      {"regular file is no link", [](bool l) { return LinkExists(P("plain"), l); }, false,
       "Link " + P("plain") + " has mode 33188\n"},
      {"directory is no link", [](bool l) { return LinkExists(kRoot, l); }, false,
       "Link " + kRoot + " has mode 16877\n"},
      {"link", [](bool l) { return LinkExists(P("to_private"), l); }, true, ""},
      {"dangling link", [](bool l) { return LinkExists(P("dangling"), l); }, true, ""},
      {"missing link", [](bool l) { return LinkExists(P("missing"), l); }, false,
       "Unable to lstat " + P("missing") + "\n"},

      {"target equal", [](bool l) { return VerifyLink(P("devnull"), "/dev/null", l); }, true, ""},
      {"target with extra slash", [](bool l) { return VerifyLink(P("devnull"), "/dev/null/", l); },
       false, "Current Target is /dev/null\nExpected Target is /dev/null/\n"},
      {"relative target as stored", [](bool l) { return VerifyLink(P("relative"), "private", l); },
       true, ""},
      {"relative target not resolved",
       [](bool l) { return VerifyLink(P("relative"), P("private"), l); }, false,
       "Current Target is private\nExpected Target is " + P("private") + "\n"},
      {"dangling target readable",
       [](bool l) { return VerifyLink(P("dangling"), P("nowhere"), l); }, true, ""},
      {"regular file has no target", [](bool l) { return VerifyLink(P("plain"), "x", l); }, false,
       "Unable to read link from " + P("plain") + "\n"},
      {"long target cut at 128 bytes",
       [](bool l) { return VerifyLink(P("long"), std::string(128, 'a'), l); }, true, ""},
      {"long target never equals its whole text",
       [longTarget](bool l) { return VerifyLink(P("long"), longTarget, l); }, false,
       "Current Target is " + std::string(128, 'a') + "\nExpected Target is " + longTarget + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(qv::upgrader::utils::kUpgradeLogPath);
    // The quiet call comes first, on a log just removed. SetUp runs once per test, not once per
    // case, so without the removal in the loop an earlier case's record would show up here.
    EXPECT_EQ(c.check(false), c.verdict);
    EXPECT_EQ(LogWithoutStamps(), "") << "nothing is logged without logFailures";
    EXPECT_EQ(c.check(true), c.verdict);
    EXPECT_EQ(LogWithoutStamps(), c.record);
  }
}

TEST_F(PermissionChecks, TwoLineRecordIsOneStampedRecord) {
  // SetUp has removed the log, so whatever the file holds afterwards comes from this single call.
  EXPECT_FALSE(VerifyPermissions(P("plain"), 0755, true));
  std::ifstream in(qv::upgrader::utils::kUpgradeLogPath);
  std::string first, second, rest;
  ASSERT_TRUE(std::getline(in, first));
  ASSERT_TRUE(std::getline(in, second));
  // Fatal, because the substr below relies on a stamp being there to cut off.
  ASSERT_GT(UpgradeLogStampLength(first), 0u) << first;
  EXPECT_EQ(first.substr(UpgradeLogStampLength(first)), "Expected permissions 493");
  EXPECT_EQ(second, "Actual permissions 420") << "the second line carries no stamp";
  // The read must fail: the file ends after the second line.
  EXPECT_FALSE(std::getline(in, rest));
}

}  // namespace
