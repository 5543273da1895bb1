// What devsim does without a device: the event line format shared with the
// device tools, counting upgrade-log records for the power cut, the command
// line, and the report's string encoding.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/common/json.h"
#include "tools/devsim/busybox.h"
#include "tools/devsim/device.h"
#include "tools/devsim/device_tool.h"
#include "tools/devsim/options.h"
#include "tools/devsim/record.h"
#include "tools/devsim/rehearse.h"
#include "tools/devsim/report_text.h"

namespace qv::devsim {
namespace {

// Gives each test its own empty record file. The recording calls take no path, so the environment
// variable is what leads them to the file that the test then reads back through path_.
class RecordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the chosen name over the X's, so this has to be a writable array, and path_
    // can be copied from it only afterwards.
    char templ[] = "/tmp/devsim-record.XXXXXX";
    int fd = mkstemp(templ);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = templ;
    setenv(kRecordEnv, path_.c_str(), 1);
  }
  // Runs even when an assertion in SetUp fails. Clearing the variable keeps later tests in this
  // process from recording to a file that is gone.
  void TearDown() override {
    unsetenv(kRecordEnv);
    unlink(path_.c_str());
  }
  std::string path_;
};

TEST_F(RecordFileTest, ArgumentsWithSeparatorsComeBackUnchanged) {
  // Tabs and line feeds separate fields and events in the file, so they must be escaped. The fifth
  // argument holds a real backslash followed by "t", which must not come back as a tab, and the
  // empty one must still count as a field.
  std::vector<std::string> args = {
      "-o", "remount,compr=zlib", "a\tb", "line\nbreak", "back\\slash\\t", "", "cr\r"};
  // The first entry is the path the tool was started by. It does not come back among the fields:
  // the event's name is the "mount" passed separately. The pointers added below refer to the
  // strings in args, which must stay unchanged while argv is in use.
  std::vector<char*> argv = {const_cast<char*>("/run/devsim/bin/mount")};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ASSERT_TRUE(RecordInvocation("mount", argv.data()));
  ASSERT_TRUE(RecordSignal("rsyslogd", 9));

  std::vector<Event> events;
  ASSERT_TRUE(ReadEventFile(path_, events));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "command");
  EXPECT_EQ(events[0].name, "mount");
  EXPECT_EQ(events[0].pid, getpid());
  EXPECT_EQ(events[0].fields, args);
  EXPECT_EQ(events[1].kind, "signal");
  EXPECT_EQ(events[1].name, "rsyslogd");
  EXPECT_EQ(events[1].fields, std::vector<std::string>{"9"});
  // Two events recorded in quick succession can carry the same microsecond, so equality is
  // allowed.
  EXPECT_LE(events[0].micros, events[1].micros);
}

TEST_F(RecordFileTest, MalformedLinesAreSkipped) {
  std::vector<Event> events;
  Event e;
  // A line needs at least kind, time, process id and name, separated by tabs. This one has all
  // four but its time is no number; the next stops before the name. The third has exactly four and
  // is accepted with no arguments.
  EXPECT_FALSE(ParseEventLine("command\tnot-a-number\t1\tmount", e));
  EXPECT_FALSE(ParseEventLine("command\t1\t2", e));
  EXPECT_TRUE(ParseEventLine("command\t1\t2\tmount", e));
  EXPECT_TRUE(e.fields.empty());
}

// A tool's configured exit status is the number in the file fail/TOOL below the control directory,
// here 32 for mount. The directory is found through the environment, so without the variable no
// tool is told to fail.
TEST(ConfiguredFailureTest, ReadsTheStatusOfTheNamedToolOnly) {
  char templ[] = "/tmp/devsim-control.XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string dir = templ;
  ASSERT_EQ(mkdir((dir + "/fail").c_str(), 0755), 0);
  FILE* f = fopen((dir + "/fail/mount").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("32\n", f);
  fclose(f);
  setenv(kControlEnv, dir.c_str(), 1);
  int status = -1;
  EXPECT_TRUE(ConfiguredFailure("mount", status));
  EXPECT_EQ(status, 32);
  // Back to a value no file holds, so the check below shows that a tool without a file leaves
  // status untouched.
  status = -1;
  EXPECT_FALSE(ConfiguredFailure("umount", status));
  EXPECT_EQ(status, -1);
  // This path would resolve to the existing fail/mount, so the refusal must come from the name
  // itself and not from a missing file.
  EXPECT_FALSE(ConfiguredFailure("../fail/mount", status));
  unsetenv(kControlEnv);
  EXPECT_FALSE(ConfiguredFailure("mount", status));
  unlink((dir + "/fail/mount").c_str());
  rmdir((dir + "/fail").c_str());
  rmdir(dir.c_str());
}

// A record starts at a line with a date of seven or eight digits, a two-digit hour, minute and
// second, and then " - " with both blanks. Other lines, empty ones included, add nothing, and a
// last line counts without its line feed.
TEST(CountLogRecordsTest, CountsStampedLinesOnly) {
  struct Case {
    const char* text;
    uint64_t records;
  } cases[] = {
      {"", 0},
      {"2024035 14:07:09 - Upg: V0.0.1: Beginning upgrade\n", 1},
      {"20241231 23:59:59 - two-digit day\n", 1},
      // A record whose text holds a line feed is still one record.
      {"2024035 14:07:09 - FreeSpace: 1\nRequired: 2\n", 1},
      {"2024035 14:07:09 - Successful firmware upgrade\n\n2024035 14:07:10 - next\n", 2},
      {"2024035 14:07:09 - no line feed at the end", 1},
      {"2024035 14:07:09 -missing blank\n", 0},
      {"202403 14:07:09 - short date\n", 0},
      {"plain text\n2024035 1:07:09 - bad hour\n", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountLogRecords(c.text), c.records) << c.text;
  }
}

// Builds a main-style argument vector whose pointers refer to the strings in args, so args must
// outlive it and not be changed meanwhile. The closing null is not part of the count: callers pass
// args.size() as argc.
std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

TEST(ParseCommandLineTest, AcceptsAFullRun) {
  std::vector<std::string> args = {"devsim",    "run",
                                   "--free",    "150M",
                                   "--sysfs",   "/sys/class/mtd/mtd3/name=nvram\n",
                                   "--fail",    "mount=32",
                                   "--daemons", "--power-cut-after-records",
                                   "4",         "--",
                                   "sh",        "-c",
                                   "exit 0"};
  std::vector<char*> argv = Argv(args);
  Options options;
  std::string error;
  ASSERT_EQ(ParseCommandLine(static_cast<int>(args.size()), argv.data(), options, error),
            ParseOutcome::kRun)
      << error;
  EXPECT_TRUE(options.haveFree);
  // 150M is 150 * 1024 * 1024 bytes.
  EXPECT_EQ(options.freeBytes, 157286400u);
  ASSERT_EQ(options.sysfs.size(), 1u);
  // The value is what follows the "=", with its line feed kept, since sysfs files end in one.
  EXPECT_EQ(options.sysfs[0].second, "nvram\n");
  EXPECT_EQ(options.daemons.size(), 28u);
  EXPECT_EQ(options.powerCutRecords, 4u);
  // Everything after "--" belongs to the command, so "-c" is not taken for an option of devsim.
  EXPECT_EQ(options.command, (std::vector<std::string>{"sh", "-c", "exit 0"}));
}

TEST(ParseCommandLineTest, RejectsWithAReason) {
  // Each row breaks one rule: for example, 256 does not fit an exit status, the sysfs path lies
  // outside /sys, and --image excludes --boot-from. The daemon's name has 21 characters, while
  // Linux keeps only 15 of a process name.
  const std::vector<std::vector<std::string>> bad = {
      {"devsim"},
      {"devsim", "start", "--", "true"},
      {"devsim", "run", "true"},
      {"devsim", "run", "--free", "12x", "--", "true"},
      {"devsim", "run", "--fail", "mount=256", "--", "true"},
      {"devsim", "run", "--sysfs", "/etc/x=1", "--", "true"},
      {"devsim", "run", "--dev-file", "mtd3=/tmp/img", "--", "true"},
      {"devsim", "run", "--image", "/a", "--boot-from", "/b", "--", "true"},
      {"devsim", "run", "--power-cut-after-records", "0", "--", "true"},
      {"devsim", "run", "--daemon", "a-name-longer-than-15", "--", "true"},
      {"devsim", "run", "--flash-size", "1M", "--", "true"},
      {"devsim", "run", "--free"},
  };
  // Copied by value because Argv needs strings it can point into as writable, and the table is
  // const.
  for (std::vector<std::string> args : bad) {
    std::vector<char*> argv = Argv(args);
    Options options;
    std::string error;
    EXPECT_EQ(ParseCommandLine(static_cast<int>(args.size()), argv.data(), options, error),
              ParseOutcome::kError)
        << args.back();
    EXPECT_FALSE(error.empty());
  }
}

TEST(ShadowAppletsTest, RenamedNamesVanishAndTheTableStaysSorted) {
  // "ab" has a neighbour one byte above it, so it must move below.
  std::string table("[\0[[\0ab\0ac\0mount\0mt\0umount\0uname", 32);
  const std::string before = table;
  std::vector<std::string> kept;
  ASSERT_TRUE(ShadowApplets(table, {"ab", "mount", "umount", "absent"}, kept));
  // The names are replaced within the table's own bytes, so its size must not change. "absent" is
  // not in the table and does not make the call fail, and kept lists the untouched names in table
  // order.
  EXPECT_EQ(table.size(), before.size());
  EXPECT_EQ(kept, (std::vector<std::string>{"[", "[[", "ac", "mt", "uname"}));
  std::vector<std::string> names;
  for (size_t start = 0; start < table.size();) {
    size_t end = table.find('\0', start);
    // The last name starts at 27 and has no NUL after it, so it runs to 32; start then becomes 33
    // and the loop ends.
    if (end == std::string::npos) end = table.size();
    names.push_back(table.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(names.size(), 8u);
  // Strictly less also rules out a replacement that equals another name.
  for (size_t i = 1; i < names.size(); ++i) EXPECT_LT(names[i - 1], names[i]) << i;
  for (const char* gone : {"ab", "mount", "umount"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0) << gone;
  }
  // "b" before "a" is out of order, so the table is refused even though it contains the name to
  // hide.
  std::string unsorted("b\0a", 3);
  EXPECT_FALSE(ShadowApplets(unsorted, {"a"}, kept));
}

// The number in angle brackets is facility * 8 + severity, so 14 is user.info (1 * 8 + 6). The
// time stamp, the process id and the final line feed are dropped. Only the first ": " ends the
// identity, so "Ran x: y" stays whole. Without a prefix the priority is 13, user.notice, and the
// identity is empty.
TEST(SyslogDatagramTest, SplitsPriorityIdentityAndMessage) {
  struct Case {
    const char* datagram;
    const char* priority;
    const char* ident;
    const char* message;
  } cases[] = {
      {"<14>Dec 20 23:05:01 upgrader[12]: Tickling watchdog. Time remaining was 0\n", "14",
       "upgrader", "Tickling watchdog. Time remaining was 0"},
      {"<11>Jan  5 01:02:03 upgrader: failed to validate mtd mtd3 name\n", "11", "upgrader",
       "failed to validate mtd mtd3 name"},
      {"<15>upgrader: Ran x: y retval 0", "15", "upgrader", "Ran x: y retval 0"},
      {"no prefix at all", "13", "", "no prefix at all"},
  };
  for (const Case& c : cases) {
    Event e = ParseSyslogDatagram(c.datagram, 7);
    EXPECT_EQ(e.kind, "syslog");
    EXPECT_EQ(e.micros, 7u);
    EXPECT_EQ(e.name, c.ident) << c.datagram;
    EXPECT_EQ(e.fields, (std::vector<std::string>{c.priority, c.message})) << c.datagram;
  }
}

TEST(ReportEncodingTest, AnyBytesSurviveTheReport) {
  // Covers control characters, valid UTF-8, bytes that UTF-8 never uses and a three-byte sequence
  // cut after two. The blanks after the hex escapes matter: in "\xa9 bad" the "b" would otherwise
  // be read as another hex digit.
  const std::string nasty = std::string("quote\" back\\ tab\t nl\n ctl\x01 del\x7f ") +
                            "utf8 \xc3\xa9 bad \xff\xfe cut \xe2\x82";
  qv::tools::Json doc;
  doc["s"] = qv::tools::JsonBytes(nasty);
  doc["a"] = qv::tools::JsonBytesArray(std::vector<std::string>{"", "x"});
  const std::string text = qv::tools::IndentedJson(doc);
  // Only printable ASCII and line feeds: any reader takes it.
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) {
    // Bytes from 0x80 up fail either way: as negative values where char is signed, as values above
    // 0x7f where it is not.
    return c == '\n' || (c >= 0x20 && c < 0x7f);
  })) << text;
  qv::tools::Json json;
  std::string error;
  ASSERT_TRUE(qv::tools::ParseJson(text, json, error)) << error << "\n" << text;
  EXPECT_EQ(qv::tools::JsonText(json, "/s"), nasty);
  ASSERT_EQ(qv::tools::JsonItems(json, "/a").size(), 2u);
  EXPECT_EQ(qv::tools::JsonText(json, "/a/1"), "x");
}

}  // namespace
// A saved report reads as text: the outcome, the watchdog, the events in
// order, the daemons' kills on one line.
TEST(ReportTextTest, RendersOutcomeWatchdogAndEventsInOrder) {
  // In this raw string the \n at the end of the message stays a JSON escape, which parsing turns
  // into a line feed; the rendered line must not show it as an extra empty line.
  const std::string report = R"({"devsim_report": 1, "command": ["upgrader"], "exit_status": 120,
    "result": {"kind": "reset", "cause": "watchdog", "at_ms": 900, "countdown_ms": 5000, "after_ms": 5001},
    "watchdog": {"armed": true, "writes": 1, "last_value": 5000, "written_at_ms": 10, "remaining_ms": 0},
    "events": [
      {"kind": "start", "at_ms": 1, "pid": 2, "program": "fake-watchdog", "args": ["-t", "5"]},
      {"kind": "command", "at_ms": 5, "pid": 3, "tool": "mount", "args": ["-o", "remount,compr=zlib", "/"]},
      {"kind": "signal", "at_ms": 6, "pid": 4, "program": "rsyslogd", "signal": 9, "signal_name": "SIGKILL"},
      {"kind": "signal", "at_ms": 7, "pid": 2, "program": "fake-watchdog", "signal": 15, "signal_name": "SIGTERM"},
      {"kind": "syslog", "at_ms": 8, "priority": 3, "level": "err", "facility": 0, "ident": "upgrader",
       "message": "Upgrade Error: Modem is not running valid origin version\n"}],
    "processes": [], "flash": {}, "duration_ms": 900})";
  std::string text, error;
  ASSERT_TRUE(RenderReportText(report, text, error)) << error;
  // The start event at 1 ms and the SIGKILL at 6 ms are missing from the event list because they
  // are gathered in the two closing lines. The SIGTERM at 7 ms stays in the list.
  EXPECT_EQ(
      text,
      "outcome:  the device was reset by the watchdog (countdown 5000 ms, reset 5001 ms after "
      "it was written)\n"
      "watchdog: last value written 5000 ms, 1 write(s)\n"
      "events:\n"
      "        5 ms  command  mount -o remount,compr=zlib /\n"
      "        7 ms  signal   fake-watchdog got SIGTERM\n"
      "        8 ms  syslog   err: Upgrade Error: Modem is not running valid origin version\n"
      "SIGKILL went to 1 daemons: rsyslogd\n"
      "programs started by the device or the run: fake-watchdog\n");

  // Valid JSON without the report marker, text that is no JSON, and a marker with another number
  // than 1 are all refused with a reason.
  for (const char* bad : {"{}", "not json", "{\"devsim_report\": 2}"}) {
    EXPECT_FALSE(RenderReportText(bad, text, error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

// Every way a run can end, early exits included, shows in a rehearsal's
// outcome: the run's records decide it.
TEST(JudgeRunTest, EveryEndOfTheRunHasItsOutcome) {
  // The stamp in front of each record. The verdict's reason comes without it, which is why the
  // last check puts it back before comparing.
  const std::string s = "20261221 03:00:00 - ";
  struct Case {
    std::vector<std::string> records;
    const char* kind;
    const char* step;
    bool validatorRan;
    // Rows that say nothing about a signature fall back to these defaults.
    const char* signature = "none";
    const char* signatureText = "";  // the signer, or the refusal's reason
  };
  // The validator counts as run only once a record tells its result, successful or not; "Beginning
  // upgrade" alone leaves the outcome unknown. A verified signature is reported beside the outcome
  // and does not decide it.
  const Case cases[] = {
      {{s + "Upg: V0.0.1: Beginning upgrade", s + "Successful firmware upgrade"},
       "installed",
       "",
       true},
      {{s + "Upg: V0.0.1: Beginning upgrade", s + "Unsuccessful firmware upgrade"},
       "failed",
       "the validator",
       true},
      {{s + "Unable to extract files: Invalid offset"}, "failed", "the extraction", false},
      {{s + "/usr/bin/upgrader: Both watchdog and led flasher are required"},
       "refused",
       "the command line",
       false},
      {{s + "Upgrade Error: Modem is not running valid origin version"},
       "refused",
       "the origin release check",
       false},
      {{s + "Failed during OS cleanup"}, "failed", "the clean-up", false},
      {{s + "Unable to sufficiently cleanup the OS"},
       "refused",
       "the clean-up (not enough free space)",
       false},
      {{s + "Unable to locate upgrade file in ramdisk", s + "Unable to locate upgrade file"},
       "refused",
       "finding the package (its name must begin with \"ud\", it must be larger than 20 MiB)",
       false},
      {{s + "Unable to parse file: Inner header MD5 check failed"},
       "refused",
       "verifying the package",
       false},
      {{s + "Unable to verify package signature: signer not trusted"},
       "refused",
       "verifying the package signature",
       false,
       "refused",
       "signer not trusted"},
      {{s + "Package signature verified: /O=Maker/CN=Release Signer",
        s + "Successful firmware upgrade"},
       "installed",
       "",
       true,
       "verified",
       "/O=Maker/CN=Release Signer"},
      {{s + "Upg: V0.0.1: Beginning upgrade"}, "unknown", "", false},
      {{}, "unknown", "", false},
  };
  for (const Case& c : cases) {
    const RunVerdict v = JudgeRun(c.records);
    SCOPED_TRACE(c.records.empty() ? "no records" : c.records.back());
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.step, c.step);
    EXPECT_EQ(v.validatorRan, c.validatorRan);
    EXPECT_EQ(v.signature, c.signature);
    // One column serves both texts: the reason for a refusal, otherwise the signer, which is empty
    // when no signature was recorded.
    EXPECT_EQ(v.signature == "refused" ? v.signatureReason : v.signer, c.signatureText);
    // An unknown outcome has no deciding record to compare with, and calling back() on the row
    // without records would be undefined.
    if (std::string(c.kind) != "unknown") {
      EXPECT_EQ(s + v.reason, c.records.back());
    }
  }
}

}  // namespace qv::devsim
