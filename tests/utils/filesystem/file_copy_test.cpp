/*
 * Checks DuplicateFile and ReplaceFile against real files, comparing content, mode, owner and link
 * count with what the call should leave. The fixture gives each test a fresh directory, and many
 * tests end by listing it, so a stray temporary file fails them as surely as wrong bytes do. Where
 * the course of a copy matters, a ReadHook watches its reads or alters the source between them.
 * Tests that need another owner or a second file system try the privileged call first and go no
 * further when it is refused.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/device_required.h"
#include "tests/support/files.h"
#include "tests/support/io_hooks.h"
#include "utils/filesystem/file_copy.h"
#include "utils/owner.h"

namespace {

using qv::testing::ReadWholeFile;
using qv::upgrader::utils::UniqueDir;
using qv::upgrader::utils::filesystem::DuplicateFile;
using qv::upgrader::utils::filesystem::ReplaceFile;

// A failed assertion ends only this helper; the calling test runs on. The flush makes a write that
// did not fit show here rather than in a later comparison.
void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  ASSERT_TRUE(out.flush()) << path;
}

std::string Pattern(size_t size) {
  std::string data(size, '\0');
  // The i / 251 term keeps 256-byte blocks from being alike: byte 0 is 0, byte 256 is 1 and byte
  // 32768 is 130. A copy that repeated or swapped its buffers would therefore differ.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return data;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (const UniqueDir d{opendir(dir.c_str())}) {
    while (dirent* e = readdir(d.get())) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
  }
  // readdir gives no fixed order, so the names are sorted to compare with literal lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Follows links and drops the file type bits. When stat fails the zeroed struct makes the result
// 0, besides the recorded failure.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Each test works in its own directory under the private /tmp.
class FileCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and is copied
    // to dir_ only afterwards.
    char name[] = "/tmp/copyXXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    // Runs even when the test body stopped at a failed assertion, so the mount does not outlive
    // its test.
    if (!small_.empty()) umount(small_.c_str());
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A tmpfs of its own beside the test's directory (`options` sets its size),
  // unmounted after the test; empty when it cannot be mounted (needs root).
  std::string MountSmall(const std::string& options) {
    const std::string path = dir_ + "-small";
    if (mkdir(path.c_str(), 0755) != 0 ||
        mount("qvsmall", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      return "";
    }
    // Set only once the mount has succeeded, so TearDown never unmounts a plain directory.
    small_ = path;
    return path;
  }

  std::string dir_;
  std::string small_;
};

TEST_F(FileCopyTest, CopiesThroughOneBufferInPiecesOf32768Bytes) {
  const std::string data = Pattern(70000);
  WriteAll(Path("src"), data);
  std::vector<size_t> reads;
  {
    // The inner block ends the hook before ReadWholeFile runs, so only the copy's own reads are
    // counted.
    qv::testing::ReadHook hook([&](int, size_t length) { reads.push_back(length); });
    ASSERT_TRUE(DuplicateFile(Path("src"), Path("dst")));
  }
  // 70000 = 2 * 32768 + 4464. The last request is for just the remaining bytes, and no further
  // read looks for the end of the file.
  EXPECT_EQ(reads, (std::vector<size_t>{32768, 32768, 4464}));
  EXPECT_EQ(ReadWholeFile(Path("dst")), data);
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"dst", "src"}));
}

TEST_F(FileCopyTest, EmptySourceGivesEmptyDestination) {
  WriteAll(Path("src"), "");
  WriteAll(Path("dst"), "old content");
  ASSERT_TRUE(DuplicateFile(Path("src"), Path("dst")));
  EXPECT_EQ(ReadWholeFile(Path("dst")), "");
}

TEST_F(FileCopyTest, MissingSourceCreatesNothing) {
  EXPECT_FALSE(DuplicateFile(Path("absent"), Path("dst")));
  EXPECT_TRUE(Entries(dir_).empty());
}

TEST_F(FileCopyTest, MissingDestinationDirectoryFailsAndLeavesSource) {
  WriteAll(Path("src"), "payload");
  EXPECT_FALSE(DuplicateFile(Path("src"), Path("nodir/dst")));
  EXPECT_EQ(ReadWholeFile(Path("src")), "payload");
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"src"}));
}

TEST_F(FileCopyTest, ExistingDestinationKeepsItsModeAndNewOneFollowsTheUmask) {
  WriteAll(Path("src"), "new");
  ASSERT_EQ(chmod(Path("src").c_str(), 0700), 0);
  WriteAll(Path("kept"), "old old old");
  ASSERT_EQ(chmod(Path("kept").c_str(), 0640), 0);

  const mode_t previous = umask(027);
  const bool keptCopied = DuplicateFile(Path("src"), Path("kept"));
  const bool freshCopied = DuplicateFile(Path("src"), Path("fresh"));
  // The umask belongs to the whole process, so it is restored before any assertion can leave the
  // test.
  umask(previous);

  ASSERT_TRUE(keptCopied);
  ASSERT_TRUE(freshCopied);
  EXPECT_EQ(ReadWholeFile(Path("kept")), "new");
  EXPECT_EQ(ModeOf(Path("kept")), 0640u);
  // 0666 & ~027 is 0640; the source's 0700 is not carried over.
  EXPECT_EQ(ModeOf(Path("fresh")), 0666u & ~027u);
}

TEST_F(FileCopyTest, ExistingDestinationKeepsItsOwner) {
  WriteAll(Path("src"), "new");
  WriteAll(Path("dst"), "old");
  if (chown(Path("dst").c_str(), 4321, 4322) != 0) {
    QV_SKIP_WITHOUT_DEVICE("cannot give a file another owner here (needs root)");
  }
  ASSERT_TRUE(DuplicateFile(Path("src"), Path("dst")));
  struct stat st {};
  ASSERT_EQ(stat(Path("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(ReadWholeFile(Path("dst")), "new");
}

// The working log begins as a copy of the kept log and grows; on a small file
// system there may be room for it in place but not for a second copy beside.
TEST_F(FileCopyTest, NoRoomForASecondCopyCopiesInPlaceAndNeverShortens) {
  // 16 pages of 4096 bytes: the old destination takes 8.
  const std::string small = MountSmall("size=64k");
  if (small.empty()) QV_SKIP_WITHOUT_DEVICE("cannot mount a small tmpfs here");
  const std::string kept = Pattern(30000);
  struct Case {
    size_t grown;  // bytes the source holds beyond the kept content
    bool copied;
  };
  // The sources are 36000 and 70000 bytes, or 9 and 18 pages. With 8 pages free, the first has no
  // room as a second copy but fits in place; the second exceeds all 16.
  for (const Case c : {Case{6000, true}, Case{40000, false}}) {
    SCOPED_TRACE(c.grown);
    // Dropping 7 bytes of the pattern makes the added part start unlike the kept content, so a
    // misplaced tail is noticed.
    const std::string source = kept + Pattern(c.grown + 7).substr(7);
    WriteAll(Path("src"), source);
    // Truncates what the previous case left, so each case starts with 30000 bytes in the
    // destination.
    WriteAll(small + "/dst", kept);
    EXPECT_EQ(DuplicateFile(Path("src"), small + "/dst"), c.copied);
    const std::string now = ReadWholeFile(small + "/dst");
    if (c.copied) {
      EXPECT_EQ(now, source);
    } else {
      // As much as fitted, and at least all it held before.
      EXPECT_GE(now.size(), kept.size());
      // The source begins with the kept content, so a copy cut short in place is still a prefix of
      // the source.
      EXPECT_EQ(now, source.substr(0, now.size()));
    }
    EXPECT_EQ(Entries(small), (std::vector<std::string>{"dst"}));
  }
}

TEST_F(FileCopyTest, LinksAndDevicesAreWrittenInPlace) {
  WriteAll(Path("src"), "new content");
  // A symbolic link stays a link to the file it named.
  WriteAll(Path("target"), "old");
  ASSERT_EQ(symlink("target", Path("link").c_str()), 0);
  ASSERT_TRUE(DuplicateFile(Path("src"), Path("link")));
  struct stat st {};
  // lstat looks at the link itself; stat would report the target.
  ASSERT_EQ(lstat(Path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadWholeFile(Path("target")), "new content");
  // Both names of a hard-linked file see the copy, and stay one file.
  WriteAll(Path("first"), "old old old old old old");
  ASSERT_EQ(link(Path("first").c_str(), Path("second").c_str()), 0);
  ASSERT_TRUE(DuplicateFile(Path("src"), Path("second")));
  ASSERT_EQ(stat(Path("first").c_str(), &st), 0);
  // Renaming a new file over "second" would leave "first" with one link and its old content. That
  // content is 23 bytes against 11 new ones, so a missing truncation would show too.
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(ReadWholeFile(Path("first")), "new content");
  // A device is written, never replaced by a file.
  EXPECT_TRUE(DuplicateFile(Path("src"), "/dev/null"));
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"first", "link", "second", "src", "target"}));
}

TEST_F(FileCopyTest, TheOneTemporaryNameIsClearedAndNeverFollowed) {
  WriteAll(Path("src"), "new content");
  WriteAll(Path("victim"), "not to be written");
  // What a reset in the middle of a copy leaves, and what someone plants.
  for (const bool planted : {false, true}) {
    SCOPED_TRACE(planted);
    WriteAll(Path("dst"), "old");
    if (planted) {
      ASSERT_EQ(symlink(Path("victim").c_str(), Path("dst.copy").c_str()), 0);
    } else {
      WriteAll(Path("dst.copy"), "a copy cut short");
    }
    ASSERT_TRUE(DuplicateFile(Path("src"), Path("dst")));
    EXPECT_EQ(ReadWholeFile(Path("dst")), "new content");
    EXPECT_EQ(ReadWholeFile(Path("victim")), "not to be written");
    // With dst.copy gone after the first round, symlink can create that name in the second.
    EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"dst", "src", "victim"}));
  }
}

TEST_F(FileCopyTest, LinkedSourceIsNotRead) {
  WriteAll(Path("secret"), "not to be copied");
  ASSERT_EQ(symlink(Path("secret").c_str(), Path("src").c_str()), 0);
  WriteAll(Path("dst"), "old");
  EXPECT_FALSE(DuplicateFile(Path("src"), Path("dst")));
  EXPECT_FALSE(DuplicateFile(Path("src"), Path("fresh")));
  EXPECT_EQ(ReadWholeFile(Path("dst")), "old");
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"dst", "secret", "src"}));
}

TEST_F(FileCopyTest, SourceShrinkingDuringTheCopyFailsAndKeepsTheDestination) {
  WriteAll(Path("src"), Pattern(70000));
  WriteAll(Path("dst"), "before");
  int reads = 0;
  bool copied = true;
  {
    qv::testing::ReadHook hook([&](int, size_t) {
      if (++reads == 2) {
        // The hook runs before the read is passed on, so the second read, at offset 32768, finds
        // 7232 bytes instead of 32768.
        ASSERT_EQ(truncate(Path("src").c_str(), 40000), 0);
      }
    });
    copied = DuplicateFile(Path("src"), Path("dst"));
  }
  EXPECT_FALSE(copied);
  // The old content survives because the failure comes before the destination is touched.
  EXPECT_EQ(ReadWholeFile(Path("dst")), "before");
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"dst", "src"}));
}

TEST_F(FileCopyTest, BytesAppendedDuringTheCopyAreNotCopied) {
  const std::string data = Pattern(40000);
  WriteAll(Path("src"), data);
  bool appended = false;
  {
    qv::testing::ReadHook hook([&](int, size_t) {
      if (!appended) {
        appended = true;
        // Added before the first read, so stopping at 40000 bytes shows that the length was
        // settled earlier.
        std::ofstream(Path("src"), std::ios::binary | std::ios::app) << "tail";
      }
    });
    ASSERT_TRUE(DuplicateFile(Path("src"), Path("dst")));
  }
  EXPECT_EQ(ReadWholeFile(Path("dst")), data);
}

TEST_F(FileCopyTest, ReplaceFileNeedsARegularSource) {
  WriteAll(Path("target"), "target");
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  EXPECT_FALSE(ReplaceFile(Path("absent"), Path("target")));
  EXPECT_FALSE(ReplaceFile(Path("dir"), Path("target")));
  EXPECT_EQ(ReadWholeFile(Path("target")), "target");
}

TEST_F(FileCopyTest, ReplaceFileAcrossFileSystemsFailsAndKeepsTheTarget) {
  const std::string other = MountSmall("size=64k");
  if (other.empty()) QV_SKIP_WITHOUT_DEVICE("cannot mount a second file system here");
  WriteAll(Path("src"), "new");
  WriteAll(other + "/target", "old");
  // There is no fallback to copying: both files keep their content.
  EXPECT_FALSE(ReplaceFile(Path("src"), other + "/target"));
  EXPECT_EQ(ReadWholeFile(other + "/target"), "old");
  EXPECT_EQ(ReadWholeFile(Path("src")), "new");
}

TEST_F(FileCopyTest, ReplaceFileMovesTheSourceOverOrIntoTheTarget) {
  WriteAll(Path("a"), "first");
  WriteAll(Path("b"), "second");
  WriteAll(Path("target"), "old");
  EXPECT_TRUE(ReplaceFile(Path("a"), Path("target")));
  EXPECT_TRUE(ReplaceFile(Path("b"), Path("new")));
  EXPECT_EQ(ReadWholeFile(Path("target")), "first");
  EXPECT_EQ(ReadWholeFile(Path("new")), "second");
  // The names "a" and "b" are gone, so the files were moved, not copied.
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"new", "target"}));
}

}  // namespace
