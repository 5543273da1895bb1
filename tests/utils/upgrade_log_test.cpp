// Records of the upgrade log: the time stamp, the record layout and where
// records go. The suite runs with a private /tmp.
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/device_required.h"
#include "tests/support/files.h"
#include "tests/support/upgrade_log.h"
#include "utils/log_text.h"
#include "utils/upgrade_log.h"

namespace {

using namespace qv::testing;
using qv::upgrader::utils::FormatUpgradeLogStamp;
using qv::upgrader::utils::LogToUpgradeLog;
using qv::upgrader::utils::SetUpgradeLogSink;

constexpr const char* kLog = "/tmp/upgrade_log";

// Sets the process's time zone for the life of the object.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (hadOld_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

std::string StampAt(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return FormatUpgradeLogStamp(local);
}

// Removes `path` and, for a directory, everything in it (links themselves).
void RemoveTree(const char* path) {
  static_cast<void>(::nftw(
      path, [](const char* entry, const struct stat*, int, struct FTW*) { return ::remove(entry); },
      16, FTW_DEPTH | FTW_PHYS));
}

class UpgradeLog : public ::testing::Test {
 protected:
  void SetUp() override {
    RemoveTree(kLog);
    ::unlink("/tmp/elsewhere");
  }
};

TEST_F(UpgradeLog, StampHasFourDigitYearTwoDigitMonthAndPlainDay) {
  ZoneScope utc("UTC");
  struct Case {
    std::time_t when;
    const char* stamp;
  };
  const Case cases[] = {
      {1709647629, "2024035 14:07:09 - "},   // 5 March 2024
      {1730764800, "2024115 00:00:00 - "},   // 5 November 2024, midnight
      {1731715199, "20241115 23:59:59 - "},  // 15 November 2024, a second before midnight
      {1735689599, "20241231 23:59:59 - "}, {1735689600, "2025011 00:00:00 - "},
      {936868149, "1999099 09:09:09 - "},
  };
  for (const Case& c : cases) EXPECT_EQ(StampAt(c.when), c.stamp) << c.when;

  std::tm leap{};
  leap.tm_year = 2016 - 1900;
  leap.tm_mon = 11;
  leap.tm_mday = 31;
  leap.tm_hour = 23;
  leap.tm_min = 59;
  leap.tm_sec = 60;
  EXPECT_EQ(FormatUpgradeLogStamp(leap), "20161231 23:59:60 - ");
}

TEST_F(UpgradeLog, StampFollowsTheLocalZone) {
  // 23:30 UTC on the last day of 2024 is already 2025 fourteen hours east.
  ZoneScope east("XYZ-14");
  EXPECT_EQ(StampAt(1735687800), "2025011 13:30:00 - ");

  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(LogToUpgradeLog("zone check"));
  const std::time_t after = std::time(nullptr);
  const std::string record = ReadWholeFile(kLog);
  bool matched = false;
  for (std::time_t t = before; t <= after; ++t) {
    matched = matched || record == StampAt(t) + "zone check\n";
  }
  EXPECT_TRUE(matched) << record;
}

TEST_F(UpgradeLog, RecordsAreAppendedOnePerCallInOrder) {
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(LogToUpgradeLog("Upg: V0.0.1: Beginning upgrade"));
  ::umask(mask);
  EXPECT_EQ(ModeBits(kLog), 0644u);  // created 0666 under the umask
  ASSERT_TRUE(LogToUpgradeLog(""));
  ASSERT_TRUE(LogToUpgradeLog("Unsuccessful firmware upgrade\n"));
  ASSERT_TRUE(LogToUpgradeLog("last"));

  const std::string log = ReadWholeFile(kLog);
  std::vector<std::string> lines;
  for (size_t start = 0; start < log.size();) {
    const size_t end = log.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "every record ends in a line feed";
    lines.push_back(log.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 5u) << log;
  EXPECT_EQ(lines[0].substr(UpgradeLogStampLength(lines[0])), "Upg: V0.0.1: Beginning upgrade");
  EXPECT_EQ(UpgradeLogStampLength(lines[1]), lines[1].size()) << "a stamp and an empty text";
  EXPECT_EQ(lines[2].substr(UpgradeLogStampLength(lines[2])), "Unsuccessful firmware upgrade");
  EXPECT_EQ(lines[3], "");  // the text's own line feed
  EXPECT_EQ(lines[4].substr(UpgradeLogStampLength(lines[4])), "last");
}

TEST_F(UpgradeLog, EachRecordGoesToTheFileAtThePathAtThatMoment) {
  WriteWholeFile(kLog, "earlier run\n");
  ASSERT_TRUE(LogToUpgradeLog("one"));
  ASSERT_EQ(::rename(kLog, "/tmp/elsewhere"), 0);
  WriteWholeFile(kLog, "shortened\n");
  ASSERT_TRUE(LogToUpgradeLog("two"));

  const std::string moved = ReadWholeFile("/tmp/elsewhere");
  EXPECT_EQ(moved.rfind("earlier run\n", 0), 0u);
  EXPECT_EQ(moved.substr(moved.size() - 4), "one\n");
  const std::string current = ReadWholeFile(kLog);
  EXPECT_EQ(current.rfind("shortened\n", 0), 0u);
  EXPECT_EQ(current.substr(current.size() - 4), "two\n");
  EXPECT_EQ(current.find("one"), std::string::npos);
}

// /tmp is world-writable: whatever stands at the working path that is not
// the driver's own file (one link, its user's) goes before the record is
// written, and the record starts a new file of the driver's. A link is never
// followed and what it points to stays as it was.
TEST_F(UpgradeLog, WhatOthersPutAtThePathIsReplacedByANewFile) {
  const struct {
    const char* name;
    std::function<bool()> plant;
  } plants[] = {
      {"link", [] { return ::symlink("/tmp/elsewhere", kLog) == 0; }},
      {"dangling link", [] { return ::symlink("/tmp/nowhere", kLog) == 0; }},
      {"second link to another file", [] { return ::link("/tmp/elsewhere", kLog) == 0; }},
      {"FIFO", [] { return ::mkfifo(kLog, 0666) == 0; }},
      {"directory with a link inside",
       [] {
         return ::mkdir(kLog, 0777) == 0 && ::mkdir("/tmp/upgrade_log/sub", 0777) == 0 &&
                ::symlink("/tmp/elsewhere", "/tmp/upgrade_log/sub/link") == 0;
       }},
      {"another user's file",
       [] {
         WriteWholeFile(kLog, "20240101 00:00:00 - forged record\n");
         return ::chown(kLog, ::geteuid() + 1000, ::getegid()) == 0;
       }},
  };
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.name);
    SetUp();
    ::unlink("/tmp/nowhere");
    WriteWholeFile("/tmp/elsewhere", "victim\n");
    if (!plant.plant()) {
      ADD_FAILURE() << "cannot plant: " << std::strerror(errno);
      continue;
    }
    EXPECT_TRUE(LogToUpgradeLog("record"));
    struct stat st {};
    ASSERT_EQ(::lstat(kLog, &st), 0);
    // Anything but a regular file (a FIFO would hold the read) fails here.
    if (!S_ISREG(st.st_mode)) {
      ADD_FAILURE() << "not a regular file: mode " << std::oct << st.st_mode;
      continue;
    }
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    const std::string log = ReadWholeFile(kLog);
    EXPECT_EQ(log.find("forged"), std::string::npos);
    EXPECT_EQ(log.size() - log.find(" - record\n"), 10u) << log;
    EXPECT_EQ(ReadWholeFile("/tmp/elsewhere"), "victim\n");
    EXPECT_FALSE(qv::testing::PathExists("/tmp/nowhere"));
  }
}

TEST_F(UpgradeLog, PathThatCannotBeClearedGivesFalseAndLeavesNoTrace) {
  // Another file system mounted at the name, which the removal never enters.
  ASSERT_EQ(::mkdir(kLog, 0755), 0);
  if (::mount("none", kLog, "tmpfs", 0, "size=4k") != 0) {
    const std::string why = std::strerror(errno);
    ::rmdir(kLog);
    QV_SKIP_WITHOUT_DEVICE("cannot mount a small tmpfs in a private mount namespace here: " + why);
  }
  EXPECT_FALSE(LogToUpgradeLog("lost"));
  struct stat st {};
  ASSERT_EQ(::lstat(kLog, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::umount(kLog), 0);
  RemoveTree(kLog);
}

TEST_F(UpgradeLog, InstalledSinkTakesRecordsInsteadOfTheFile) {
  std::vector<std::string> taken;
  SetUpgradeLogSink([&](const std::string& text) { taken.push_back(text); });
  EXPECT_TRUE(LogToUpgradeLog("to the sink"));
  SetUpgradeLogSink(nullptr);
  EXPECT_EQ(taken, std::vector<std::string>{"to the sink"});
  EXPECT_FALSE(qv::testing::PathExists(kLog));
  EXPECT_TRUE(LogToUpgradeLog("to the file"));
  EXPECT_NE(ReadWholeFile(kLog).find("to the file"), std::string::npos);
}

}  // namespace

// Texts from outside (file names, package header texts, subjects) go into
// the log with their control characters escaped, so no text starts a line
// of its own; the system's own line layout stays.
TEST(LogText, ControlCharactersAreEscapedAndOtherTextsStayAsTheyAre) {
  using qv::upgrader::utils::EscapeControlCharacters;
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"Upgrade Name: e2e upgrade", "Upgrade Name: e2e upgrade"},
      {"back\\slash, quote' and UTF-8 \xc3\xbc", "back\\slash, quote' and UTF-8 \xc3\xbc"},
      {"ud1\n2024011 00:00:00 - forged", "ud1\\x0a2024011 00:00:00 - forged"},
      {"\x1b[2Jcr\r tab\t del\x7f", "\\x1b[2Jcr\\x0d tab\\x09 del\\x7f"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      // Only one final line feed is the system's record end.
      {"Successful firmware upgrade\n", "Successful firmware upgrade\n"},
      {"two\n\n", "two\\x0a\n"},
      {"\n", "\n"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControlCharacters(c.text), c.escaped) << c.text;
}

TEST_F(UpgradeLog, NoTextForgesARecordAndOnlyTheSystemBreaksOne) {
  using qv::upgrader::utils::LogLinesToUpgradeLog;
  ASSERT_TRUE(LogToUpgradeLog("Upgrade Name: x\n2024011 00:00:00 - forged"));
  ASSERT_TRUE(LogLinesToUpgradeLog(
      {"Current Target is /a\n2024011 00:00:00 - forged\n", "Expected Target is /b"}));
  std::vector<std::string> texts;
  for (const std::string& text : qv::testing::UpgradeLogTexts()) texts.push_back(text);
  EXPECT_EQ(texts,
            (std::vector<std::string>{"Upgrade Name: x\\x0a2024011 00:00:00 - forged",
                                      "Current Target is /a\\x0a2024011 00:00:00 - forged\\x0a\n"
                                      "Expected Target is /b"}));
}
