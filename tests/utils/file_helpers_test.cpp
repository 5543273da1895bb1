// Line reading, buffer writing, path status questions, sysfs values and free
// space. The suite runs with a private /tmp and sees the write calls of the
// code under test through a link-time hook.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/device_required.h"
#include "tests/support/files.h"
#include "tests/support/io_hooks.h"
#include "utils/file_helpers.h"

namespace {

using namespace qv::upgrader::utils;
using qv::testing::ModeBits;
using qv::testing::ReadWholeFile;
using qv::testing::RealWrite;
using qv::testing::TempDir;
using qv::testing::WriteHook;
using qv::testing::WriteWholeFile;

// Gathers what one of the two readers returns until it gives false. The string is set to "stale"
// before each call, so a reader that appended to it, or left it alone while returning true, would
// put "stale" into the compared lines.
std::vector<std::string> AllLines(std::istream& in, bool untilEof) {
  std::vector<std::string> lines;
  std::string line = "stale";
  while (untilEof ? read_line_until_eof(in, line) : read_line(in, line)) {
    lines.push_back(line);
    line = "stale";
  }
  if (!untilEof) {
    EXPECT_EQ(line, "") << "read_line empties its string on failure";
  }
  return lines;
}

// Opens `in` on the read end of a pipe that holds `input` and is closed for
// writing (the inputs fit the pipe's buffer).
bool OpenPipe(const std::string& input, std::ifstream& in) {
  int ends[2];
  if (::pipe(ends) != 0) return false;
  const bool written =
      ::write(ends[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  ::close(ends[1]);
  // Opening the /dev/fd path gives the stream a descriptor of its own, so ends[0] can be closed
  // right after. The open has to come first: once no read end is left, the pipe and its bytes are
  // gone.
  in.open("/dev/fd/" + std::to_string(ends[0]), std::ios::binary);
  ::close(ends[0]);
  return written && in.is_open();
}

TEST(ReadLine, LineEndsNulBytesAndTheUnterminatedRest) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string input;
    Lines lines;     // read_line
    Lines untilEof;  // read_line_until_eof
  };
  // A CR LF or LF CR pair is one line end, a lone CR or LF is one too, and two equal ones are two.
  // So in "a\rb\r\n\rc" the first CR ends "a", CR LF ends "b", the next CR ends an empty line and
  // "c" is the rest. NULs are dropped at the start of a line but kept within it. The length 11
  // also takes in the literal's own final NUL, which yields no line.
  const Case cases[] = {
      {"ab\r\ncd\n\ref", {"ab", "cd"}, {"ab", "cd", "ef"}},
      {"\n\nx", {"", ""}, {"", "", "x"}},
      {"a\rb\r\n\rc", {"a", "b", ""}, {"a", "b", "", "c"}},
      {"x\n\r\n", {"x", ""}, {"x", ""}},
      {std::string("\0\0ab\0c\n\0d\n", 11),
       {std::string("ab\0c", 4), "d"},
       {std::string("ab\0c", 4), "d"}},
      {"", {}, {}},
      {"no end", {}, {"no end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    std::istringstream a(c.input), b(c.input);
    EXPECT_EQ(AllLines(a, false), c.lines);
    EXPECT_EQ(AllLines(b, true), c.untilEof);
    // A pipe cannot seek back to the start of an unterminated line.
    std::ifstream pipeA, pipeB;
    ASSERT_TRUE(OpenPipe(c.input, pipeA));
    ASSERT_TRUE(OpenPipe(c.input, pipeB));
    EXPECT_EQ(AllLines(pipeA, false), c.lines);
    EXPECT_EQ(AllLines(pipeB, true), c.untilEof);
  }
}

TEST(ReadLine, FromAFileStream) {
  TempDir dir;
  WriteWholeFile(dir / "version", "1.9.5.1\r\nbuild 7");
  std::ifstream in(dir / "version", std::ios::binary);
  EXPECT_EQ(AllLines(in, true), (std::vector<std::string>{"1.9.5.1", "build 7"}));
}

class WriteBuffer : public ::testing::Test {
 protected:
  // The period of 253 does not divide 1024: the pieces of a 2500-byte buffer start with the values
  // 0, 12 and 24, so a piece written twice or out of place changes the contents.
  std::string Buffer(size_t size) {
    std::string b(size, '\0');
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<char>(i % 253);
    return b;
  }
  bool Write(const std::string& path, const std::string& bytes) {
    return WriteBufferToFile(path, reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<uint32_t>(bytes.size()));
  }
  TempDir dir_;
};

TEST_F(WriteBuffer, WritesInPiecesOf1024AndReplacesEarlierContent) {
  const std::string path = dir_ / "out";
  WriteWholeFile(path, std::string(5000, 'o'));
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ::unlink(path.c_str());  // a fresh file shows the creation mode
  // Longer than the 2500 bytes written over it, so an old tail would show if the file were not
  // cut.
  WriteWholeFile(dir_ / "old", std::string(5000, 'o'));

  const std::string data = Buffer(2500);
  std::vector<size_t> pieces;
  // With a umask of 0 the mode given at creation reaches the file unmasked, which the check for
  // 0700 below depends on. The umask belongs to the whole process, so it is put back after the
  // writes.
  const mode_t mask = ::umask(0);
  {
    WriteHook hook([&](int fd, const void* p, size_t n) {
      pieces.push_back(n);
      return RealWrite(fd, p, n);
    });
    EXPECT_TRUE(Write(path, data));
    EXPECT_TRUE(Write(dir_ / "old", data));
  }
  ::umask(mask);
  // 2500 = 1024 + 1024 + 452, once for each of the two files.
  EXPECT_EQ(pieces, (std::vector<size_t>{1024, 1024, 452, 1024, 1024, 452}));
  EXPECT_EQ(ReadWholeFile(path), data);
  EXPECT_EQ(ModeBits(path), 0700u);
  EXPECT_EQ(ReadWholeFile(dir_ / "old"), data);

  // Having no bytes to write still creates the file and counts as success.
  EXPECT_TRUE(Write(dir_ / "empty", ""));
  EXPECT_TRUE(qv::testing::PathExists(dir_ / "empty"));
  EXPECT_EQ(ReadWholeFile(dir_ / "empty"), "");
}

TEST_F(WriteBuffer, ShortWriteIsNotCompletedAndGivesFalse) {
  const std::string data = Buffer(2500);
  std::vector<size_t> pieces;
  {
    WriteHook hook([&](int fd, const void* p, size_t n) {
      pieces.push_back(n);
      return RealWrite(fd, p, pieces.size() == 1 ? 100 : n);
    });
    EXPECT_FALSE(Write(dir_ / "short", data));
  }
  // The missing bytes are not retried: the next piece is the next 1024.
  EXPECT_EQ(pieces, (std::vector<size_t>{1024, 1024, 452}));
  // The file offset moved by 100 only, so byte 1024 of the data lands right after byte 99: 924
  // bytes are missing without a gap, and the file has 1576 bytes.
  EXPECT_EQ(ReadWholeFile(dir_ / "short"), data.substr(0, 100) + data.substr(1024));
}

TEST_F(WriteBuffer, WriteErrorStopsAtOnce) {
  std::vector<size_t> pieces;
  {
    WriteHook hook([&](int, const void*, size_t n) -> ssize_t {
      pieces.push_back(n);
      errno = ENOSPC;
      return -1;
    });
    EXPECT_FALSE(Write(dir_ / "full", Buffer(2500)));
  }
  // Just one entry: after the first failed write the two remaining pieces are not tried.
  EXPECT_EQ(pieces, std::vector<size_t>{1024});
}

TEST_F(WriteBuffer, PathsThatCannotBeWritten) {
  EXPECT_FALSE(Write(dir_ / "no-such-dir/out", "x"));
  // Never through a link: the temp files live in world-writable /tmp.
  WriteWholeFile(dir_ / "victim", "keep");
  ASSERT_EQ(::symlink((dir_ / "victim").c_str(), (dir_ / "link").c_str()), 0);
  EXPECT_FALSE(Write(dir_ / "link", "overwritten"));
  EXPECT_EQ(ReadWholeFile(dir_ / "victim"), "keep");
}

TEST(PathStatus, KindsOfPaths) {
  TempDir dir;
  WriteWholeFile(dir / "file", "12345");
  // A fixed time lets the later check through "to-file" tell the target's time from the link's
  // own, which is the moment of its creation.
  const struct timespec times[2] = {{1709647629, 0}, {1709647629, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "file").c_str(), times, 0), 0);
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("file", (dir / "to-file").c_str()), 0);
  ASSERT_EQ(::symlink("dir", (dir / "to-dir").c_str()), 0);
  ASSERT_EQ(::symlink("absent", (dir / "dangling").c_str()), 0);

  struct Case {
    std::string path;
    bool file, directory;
    bool hasMtime;
  };
  // Links count as what they lead to, so a dangling one is neither file nor directory and has no
  // time. /dev/null exists and has a time, yet is not a regular file, so FileExists gives false.
  const Case cases[] = {
      {dir / "file", true, false, true},       {dir / "to-file", true, false, true},
      {dir / "dir", false, true, true},        {dir / "to-dir", false, true, true},
      {dir / "dangling", false, false, false}, {dir / "absent", false, false, false},
      {"/dev/null", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FileExists(c.path), c.file);
    EXPECT_EQ(DirectoryExists(c.path), c.directory);
    // 77 is a marker: on failure FileSize must leave the caller's value as it was.
    uint32_t size = 77;
    EXPECT_EQ(FileSize(c.path, size), c.file);
    EXPECT_EQ(size, c.file ? 5u : 77u);
    EXPECT_EQ(FileModificationTime(c.path) != 0, c.hasMtime);
  }
  EXPECT_EQ(FileModificationTime(dir / "to-file"), 1709647629);

  EXPECT_TRUE(SetPermissions(dir / "file", 0640));
  EXPECT_EQ(ModeBits(dir / "file"), 0640u);
  EXPECT_FALSE(SetPermissions(dir / "absent", 0640));
}

TEST(SysfsValue, FirstLineOfOneRead) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string value;
  };
  // The value ends before the first LF or NUL and is cut at 128 bytes; spaces and a CR stay, so "
  // padded \r\nsecond\n" gives " padded \r".
  const Case cases[] = {
      {"mtd0\n", "mtd0"},
      {"name", "name"},
      {" padded \r\nsecond\n", " padded \r"},
      {std::string("ab\0cd\n", 6), "ab"},
      {std::string(200, 'x'), std::string(128, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    WriteWholeFile(dir / "attr", c.content);
    std::string value = "untouched";
    EXPECT_TRUE(ReadStringFromSysFSHandle(dir / "attr", value));
    EXPECT_EQ(value, c.value);
  }
  // An empty attribute is a failure, like a missing one, and neither touches the string.
  WriteWholeFile(dir / "attr", "");
  std::string value = "untouched";
  EXPECT_FALSE(ReadStringFromSysFSHandle(dir / "attr", value));
  EXPECT_FALSE(ReadStringFromSysFSHandle(dir / "absent", value));
  EXPECT_EQ(value, "untouched");

  // A kernel attribute file, which reports no size in advance.
  EXPECT_TRUE(ReadStringFromSysFSHandle("/proc/sys/kernel/ostype", value));
  EXPECT_EQ(value, "Linux");
}

TEST(FreeSpace, AvailableBytesOfTheMountedFileSystem) {
  uint32_t free = 77;
  EXPECT_FALSE(MountFreeSpace("/tmp/absent", free));
  EXPECT_EQ(free, 77u);

  // Mounts of known size, made inside this suite's private namespace.
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "small").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "large").c_str(), 0755), 0);
  if (::mount("qvsmall", (dir / "small").c_str(), "tmpfs", 0, "size=4m") != 0 ||
      ::mount("qvlarge", (dir / "large").c_str(), "tmpfs", 0, "size=8g") != 0) {
    QV_SKIP_WITHOUT_DEVICE(std::string("cannot mount tmpfs here: ") + std::strerror(errno));
  }
  EXPECT_TRUE(MountFreeSpace(dir / "small", free));
  // 4 << 20 is 4194304 bytes: a new tmpfs has its whole size available.
  EXPECT_EQ(free, 4u << 20);
  // 8 GiB does not fit the 32-bit figure: it saturates instead of wrapping.
  EXPECT_TRUE(MountFreeSpace(dir / "large", free));
  EXPECT_EQ(free, 0xFFFFFFFFu);
  ::umount((dir / "small").c_str());
  ::umount((dir / "large").c_str());
}

TEST(CompressionFlag, MissingFileGivesFalse) {
  // The flag starts as true because a false left alone would look the same as a false written on
  // failure.
  bool compressed = true;
  EXPECT_FALSE(CheckForCompressionFlag("/tmp/absent", compressed));
  EXPECT_TRUE(compressed);
}

}  // namespace
