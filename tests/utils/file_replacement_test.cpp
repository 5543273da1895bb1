/*
 * Runs FileReplacement in scratch directories under three policies and checks the step it stops
 * at, the error it reports and what the directory holds afterwards. The table test sets each scene
 * with Stand, calls Begin, Write and Commit in that order, and compares Describe and Leftovers
 * only after the object has gone out of scope, so that its cleanup is covered too. Two further
 * tests look at the mode bits of the new file and at a write that fails halfway.
 */
#include "utils/file_replacement.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/support/files.h"
#include "tests/support/io_hooks.h"
#include "utils/owner.h"

namespace {

using namespace qv::testing;
using qv::upgrader::utils::FileReplacement;
using qv::upgrader::utils::ReplacePolicy;
using qv::upgrader::utils::UniqueDir;
using Step = FileReplacement::Step;

// Whatever stands at the name gives way to the new file.
constexpr ReplacePolicy kReplaceTheName{
    ReplacePolicy::Link::kReplaceLink, true, true, true, false, false, 0600, nullptr};
// A link is followed and stays; only regular files are replaced.
constexpr ReplacePolicy kReplaceTheFile{
    ReplacePolicy::Link::kReplaceTarget, true, false, true, false, true, 0644, nullptr};
// Only an existing regular file with one name, under a fixed temporary name.
constexpr ReplacePolicy kOnlyAPlainFile{
    ReplacePolicy::Link::kRefuse, false, false, false, true, true, 0600, ".new"};

// What stands at `name` in the test's directory before the replacement:
// "target" is what a link names, "other" a second name of the same file.
enum class At { kNothing, kFile, kHardLinkedFile, kLinkToFile, kDanglingLink, kFifo, kDirectory };

// An ASSERT that fails in here returns from Stand only; the failure is recorded and the calling
// test goes on. The links name "target" relatively, which resolves inside the test's directory.
void Stand(At at, const TempDir& dir) {
  const std::string name = dir / "name";
  switch (at) {
    case At::kNothing:
      break;
    case At::kFile:
      WriteWholeFile(name, "old");
      break;
    case At::kHardLinkedFile:
      WriteWholeFile(name, "old");
      ASSERT_EQ(::link(name.c_str(), (dir / "other").c_str()), 0);
      break;
    case At::kLinkToFile:
      WriteWholeFile(dir / "target", "old");
      ASSERT_EQ(::symlink("target", name.c_str()), 0);
      break;
    case At::kDanglingLink:
      ASSERT_EQ(::symlink("target", name.c_str()), 0);
      break;
    case At::kFifo:
      ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
      break;
    case At::kDirectory:
      ASSERT_EQ(::mkdir(name.c_str(), 0700), 0);
      break;
  }
}

// What a test's directory holds, as "name:kind:contents" entries in order.
std::string Describe(const TempDir& dir) {
  std::string out;
  for (const char* entry : {"name", "target", "other"}) {
    const std::string path = dir / entry;
    struct stat st {};
    // lstat does not follow links, so a link shows as itself and its target under its own entry,
    // as in "name:link target:new". An absent name adds nothing.
    if (::lstat(path.c_str(), &st) != 0) continue;
    out += std::string(out.empty() ? "" : " ") + entry + ":";
    if (S_ISLNK(st.st_mode)) {
      out += "link";
    } else if (S_ISREG(st.st_mode)) {
      // Reached for regular files only: opening a FIFO for reading would wait for a writer.
      out += ReadWholeFile(path);
    } else {
      out += S_ISDIR(st.st_mode) ? "dir" : "other";
    }
  }
  return out;
}

// Names in the test's directory besides those Describe shows: a temporary
// file left behind.
std::string Leftovers(const TempDir& dir) {
  std::string out;
  if (const UniqueDir d{::opendir(dir.Path().c_str())}) {
    while (const dirent* e = ::readdir(d.get())) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && name != "name" && name != "target" && name != "other") {
        out += name + " ";
      }
    }
  }
  return out;
}

// One scene under one policy, with `after` in the format of Describe. For a link to a file the
// three policies part ways: the first puts the new file in the link's place and leaves the target
// "old", the second keeps the link and renews the target, the third stops at kLink. Where a
// hard-linked file is replaced, "other" still reads "old", since the name gets a new file and the
// shared one is not written into.
struct Case {
  const char* policyName;
  const ReplacePolicy* policy;
  At at;
  Step failed;  // kNone: the replacement is made
  const char* after;
};

// clang-format off
const Case kCases[] = {
    {"name", &kReplaceTheName, At::kNothing,        Step::kNone,         "name:new"},
    {"name", &kReplaceTheName, At::kFile,           Step::kNone,         "name:new"},
    {"name", &kReplaceTheName, At::kHardLinkedFile, Step::kNone,         "name:new other:old"},
    {"name", &kReplaceTheName, At::kLinkToFile,     Step::kNone,         "name:new target:old"},
    {"name", &kReplaceTheName, At::kDanglingLink,   Step::kNone,         "name:new"},
    {"name", &kReplaceTheName, At::kFifo,           Step::kNone,         "name:new"},
    {"name", &kReplaceTheName, At::kDirectory,      Step::kRename,       "name:dir"},
    {"file", &kReplaceTheFile, At::kNothing,        Step::kNone,         "name:new"},
    {"file", &kReplaceTheFile, At::kFile,           Step::kNone,         "name:new"},
    {"file", &kReplaceTheFile, At::kHardLinkedFile, Step::kNone,         "name:new other:old"},
    {"file", &kReplaceTheFile, At::kLinkToFile,     Step::kNone,         "name:link target:new"},
    {"file", &kReplaceTheFile, At::kDanglingLink,   Step::kDanglingLink, "name:link"},
    {"file", &kReplaceTheFile, At::kFifo,           Step::kNotRegular,   "name:other"},
    {"file", &kReplaceTheFile, At::kDirectory,      Step::kNotRegular,   "name:dir"},
    {"plain", &kOnlyAPlainFile, At::kNothing,        Step::kMissing,      ""},
    {"plain", &kOnlyAPlainFile, At::kFile,           Step::kNone,         "name:new"},
    {"plain", &kOnlyAPlainFile, At::kHardLinkedFile, Step::kHardLinked,   "name:old other:old"},
    {"plain", &kOnlyAPlainFile, At::kLinkToFile,     Step::kLink,         "name:link target:old"},
    {"plain", &kOnlyAPlainFile, At::kDanglingLink,   Step::kLink,         "name:link"},
    {"plain", &kOnlyAPlainFile, At::kFifo,           Step::kNotRegular,   "name:other"},
    {"plain", &kOnlyAPlainFile, At::kDirectory,      Step::kNotRegular,   "name:dir"},
};
// clang-format on

TEST(FileReplacement, EachPolicyReplacesOrRefusesWhatStandsAtTheName) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.policyName) + " policy, case " +
                 std::to_string(static_cast<int>(c.at)));
    const TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    Stand(c.at, dir);
    {
      FileReplacement file;
      // The chain stops at the first call that fails, so Failed names that step and a refused
      // Begin is not followed by a write.
      const bool made =
          file.Begin(dir / "name", *c.policy) && file.Write("new", 3) && file.Commit();
      EXPECT_EQ(made, c.failed == Step::kNone);
      EXPECT_EQ(file.Failed(), c.failed);
      // A refusal is no system error; the failed rename reports its own.
      EXPECT_EQ(file.Error(), c.failed == Step::kRename ? EISDIR : 0);
    }
    EXPECT_EQ(Describe(dir), c.after);
    EXPECT_EQ(Leftovers(dir), "");
  }
}

TEST(FileReplacement, KeptModeIsTheReplacedFilesAndANewFileFollowsTheUmask) {
  const TempDir dir;
  WriteWholeFile(dir / "old", "old");
  ASSERT_EQ(::chmod((dir / "old").c_str(), 0600), 0);
  // The old file's 0600 differs from the 0640 that the policy's 0644 would give under this umask,
  // so a mode that was not kept would show.
  const mode_t mask = ::umask(027);
  for (const char* name : {"old", "new"}) {
    FileReplacement file;
    EXPECT_TRUE(file.Begin(dir / name, kReplaceTheFile) && file.Commit()) << name;
  }
  ::umask(mask);
  EXPECT_EQ(ModeBits(dir / "old"), 0600u);
  EXPECT_EQ(ModeBits(dir / "new"), 0640u);  // 0644 under the umask 027
}

TEST(FileReplacement, FullDiskMidWriteLeavesTheOldFileWholeAndNoTemporary) {
  const TempDir dir;
  WriteWholeFile(dir / "name", "the old contents");
  {
    FileReplacement file;
    ASSERT_TRUE(file.Begin(dir / "name", kReplaceTheFile));
    int calls = 0;
    // Writes to other descriptors pass through unchanged. For the new file the first call takes 8
    // of the 16 bytes and the second fails, so two calls show that Write went on with the rest
    // after the short count. The hook refers to `file` and `calls`; declared last, it is destroyed
    // first.
    const qv::testing::WriteHook hook([&](int fd, const void* data, size_t length) -> ssize_t {
      if (fd != file.Fd()) return qv::testing::RealWrite(fd, data, length);
      if (++calls == 1) return qv::testing::RealWrite(fd, data, length / 2);
      errno = ENOSPC;
      return -1;
    });
    EXPECT_FALSE(file.Write("the new contents", 16));
    EXPECT_EQ(file.Failed(), Step::kWrite);
    EXPECT_EQ(file.Error(), ENOSPC);
    EXPECT_EQ(calls, 2);
  }
  // Without a Commit the new file never takes the name, so the old contents stand, and the
  // half-written temporary is gone along with the object.
  EXPECT_EQ(Describe(dir), "name:the old contents");
  EXPECT_EQ(Leftovers(dir), "");
}

}  // namespace
