// The package writer: field limits, streaming from files, and the 32-bit
// bounds of the format.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "upgrade_file/layout.h"
#include "upgrade_file/package_writer.h"
#include "upgrade_file/upgrade_file.h"

namespace {

using qv::testing::ModeBits;
using qv::testing::PathExists;
using qv::testing::ReadWholeFile;
using qv::testing::TempDir;
using qv::testing::WriteWholeFile;
using qv::upgradeFile::BuildPackage;
using qv::upgradeFile::EntryHeaderFields;
using qv::upgradeFile::PackageEntry;
using qv::upgradeFile::PackageHeaderFields;
using qv::upgradeFile::UpgradeFile;
using qv::upgradeFile::WritePackageFile;

// A file of `size` bytes that occupies no memory (tmpfs keeps holes).
void MakeSparse(const std::string& path, off_t size) {
  // Extending an empty file with ftruncate leaves a hole that reads as zeros, so gigabyte sizes
  // cost almost nothing.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

class PackageWriterTest : public ::testing::Test {
 protected:
  // Each test gets its own fixture, and so its own directory, but the log path is shared and has
  // to be cleared.
  void SetUp() override { ::unlink("/tmp/upgrade_log"); }
  TempDir dir_;
};

TEST_F(PackageWriterTest, FieldsAtFullWidthRoundTripThroughTheReader) {
  PackageHeaderFields h;
  h.version = 65535;
  // Each text fills its field to the last byte, leaving no room for a terminator, so the reader
  // has to stop at the field width.
  h.upgradeName = std::string(32, 'N');
  h.releaseName = std::string(16, 'R');
  h.fileDate = "20241115";
  // The numbers here and below have their top bit set, so a trip through a signed type would be
  // noticed.
  h.upgradeId = 0xFFFFFFFFu;
  h.extraText1 = "12345678";
  h.extraText2 = "abcdefgh";
  h.extraWord = 0x80000001u;
  // An entry is its header fields, a source path and inline bytes; an empty path means the inline
  // bytes are the content.
  PackageEntry entry{EntryHeaderFields{7, 0xDEADBEEFu, std::string(32, 'T')}, "", "bytes"};
  PackageEntry shortText{EntryHeaderFields{0, 0, "vx"}, "", "more"};
  std::string package, error;
  ASSERT_TRUE(BuildPackage(h, {entry, shortText}, package, error)) << error;
  WriteWholeFile(dir_ / "ud", package);

  UpgradeFile file(dir_ / "ud");
  ASSERT_TRUE(file.ParseFile()) << file.ErrorMessage();
  const auto& info = file.Information();
  EXPECT_EQ(info.Version(), 65535);
  EXPECT_EQ(info.UpgradeName(), h.upgradeName);
  EXPECT_EQ(info.ReleaseName(), h.releaseName);
  EXPECT_EQ(info.FileDate(), h.fileDate);
  EXPECT_EQ(info.UpgradeId(), h.upgradeId);
  EXPECT_EQ(info.ExtraText1(), h.extraText1);
  EXPECT_EQ(info.ExtraText2(), h.extraText2);
  EXPECT_EQ(info.ExtraWord(), h.extraWord);
  // The package's size field counts content only: 5 bytes of "bytes" plus 4 of "more", without the
  // headers.
  EXPECT_EQ(info.FileSize(), 9u);
  const auto& first = file.Files().at(0).Information();
  EXPECT_EQ(first.EntryWord1(), 7u);
  EXPECT_EQ(first.EntryWord2(), 0xDEADBEEFu);
  EXPECT_EQ(first.EntryText(), std::string(32, 'T'));
  // A short entry text comes back padded with NULs to 32 bytes, since the reader does not trim it.
  EXPECT_EQ(file.Files().at(1).Information().EntryText(), "vx" + std::string(30, '\0'));
}

TEST_F(PackageWriterTest, TextLongerThanItsFieldIsRefused) {
  struct Case {
    const char* name;
    PackageHeaderFields header;
    std::string entryText;
    const char* error;
  };
  // Starts from default fields and applies one change, so each case has a single field that is too
  // long and the expected message cannot come from another.
  auto header = [](auto set) {
    PackageHeaderFields h;
    set(h);
    return h;
  };
  const Case cases[] = {
      {"upgrade name", header([](auto& h) { h.upgradeName = std::string(33, 'n'); }), "",
       "upgrade name is 33 bytes, longer than its 32-byte field"},
      {"release name", header([](auto& h) { h.releaseName = std::string(17, 'r'); }), "",
       "release name is 17 bytes, longer than its 16-byte field"},
      {"file date", header([](auto& h) { h.fileDate = "2024-03-05"; }), "",
       "file date is 10 bytes, longer than its 8-byte field"},
      {"extra text 1", header([](auto& h) { h.extraText1 = "123456789"; }), "",
       "extra text 1 is 9 bytes, longer than its 8-byte field"},
      {"extra text 2", header([](auto& h) { h.extraText2 = "123456789"; }), "",
       "extra text 2 is 9 bytes, longer than its 8-byte field"},
      {"entry text", PackageHeaderFields{}, std::string(33, 't'),
       "entry 0: entry text is 33 bytes, longer than its 32-byte field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string package, error;
    EXPECT_FALSE(BuildPackage(
        c.header, {PackageEntry{EntryHeaderFields{0, 0, c.entryText}, "", "x"}}, package, error));
    // The message is compared after the in-memory build; the file writer below is checked for its
    // refusal and for leaving no output behind.
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(WritePackageFile(dir_ / "out", c.header,
                                  {PackageEntry{EntryHeaderFields{0, 0, c.entryText}, "", "x"}},
                                  error));
    EXPECT_FALSE(PathExists(dir_ / "out"));
  }
}

TEST_F(PackageWriterTest, EmptyEntriesTheReaderCouldNeverListAreRefused) {
  // The reader ends where the sizes add up, so trailing empty entries vanish.
  struct Case {
    std::vector<std::string> contents;
    std::string error;
  };
  const std::string unreachable =
      " is empty and follows the last non-empty entry; the reader would never list it";
  // A lone empty entry is accepted, as the reader lists at least one. In {"", "a", "", ""} the
  // sizes add up to 1 once entry 1 is read, so entry 2 is the first one out of reach and the one
  // named.
  const Case cases[] = {
      {{""}, ""},
      {{"", "a"}, ""},
      {{"a", "", "b"}, ""},
      {{"a", ""}, "entry 1" + unreachable},
      {{"", "a", "", ""}, "entry 2" + unreachable},
      {{"", ""}, "entry 1" + unreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents.size());
    std::vector<PackageEntry> entries;
    for (const std::string& content : c.contents) {
      entries.push_back(PackageEntry{EntryHeaderFields{}, "", content});
    }
    std::string package, error;
    // An empty expected error stands for success, so the result must be true exactly when no
    // message is expected.
    EXPECT_EQ(BuildPackage({}, entries, package, error), c.error.empty());
    EXPECT_EQ(error, c.error);
    if (!c.error.empty()) continue;
    WriteWholeFile(dir_ / "ud", package);
    UpgradeFile file(dir_ / "ud");
    ASSERT_TRUE(file.ParseFile()) << file.ErrorMessage();
    EXPECT_EQ(file.Files().size(), c.contents.size());
  }
}

TEST_F(PackageWriterTest, NoMoreEntriesThanTheReaderAccepts) {
  const size_t limit = qv::upgradeFile::layout::kMaxEntries;
  for (size_t count : {limit, limit + 1}) {
    SCOPED_TRACE(count);
    // The default entries are empty, so the last one needs a byte; without it the rule on trailing
    // empty entries would refuse the package before the count could be tested.
    std::vector<PackageEntry> entries(count);
    entries.back().bytes = "x";
    std::string package, error;
    const bool built = BuildPackage({}, entries, package, error);
    EXPECT_EQ(built, count <= limit);
    if (!built) {
      // The numbers are spelled out, so changing kMaxEntries means changing this text too.
      EXPECT_EQ(error, "4097 entries, more than the 4096 the reader accepts");
      continue;
    }
    WriteWholeFile(dir_ / "ud", package);
    UpgradeFile file(dir_ / "ud");
    ASSERT_TRUE(file.ParseFile()) << file.ErrorMessage();
    EXPECT_EQ(file.Files().size(), count);
  }
}

TEST_F(PackageWriterTest, FileSourcesAreStreamedIntoAVerifiablePackage) {
  std::string big(5000, '\0');
  // A period of 251 does not line up with power-of-two buffer sizes: offset 4096 holds 80, not 0,
  // so a repeated or swapped block would show up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  WriteWholeFile(dir_ / "big", big);
  WriteWholeFile(dir_ / "empty", "");
  std::string error;
  // The empty file sits between two non-empty entries because it would be refused at the end.
  const std::vector<PackageEntry> entries = {PackageEntry{EntryHeaderFields{}, dir_ / "big", ""},
                                             PackageEntry{EntryHeaderFields{}, dir_ / "empty", ""},
                                             PackageEntry{EntryHeaderFields{}, "", "inline"}};
  ASSERT_TRUE(WritePackageFile(dir_ / "ud", PackageHeaderFields{}, entries, error)) << error;
  // Four 128-byte headers, one for the package and one for each entry, plus 5000, 0 and 6 content
  // bytes make 5518.
  EXPECT_EQ(ReadWholeFile(dir_ / "ud").size(), 128u * 4 + 5000 + 6);

  UpgradeFile file(dir_ / "ud");
  ASSERT_TRUE(file.ParseFile()) << file.ErrorMessage();
  ASSERT_TRUE(file.ExtractFile(0, dir_ / "big.out")) << file.ErrorMessage();
  EXPECT_EQ(ReadWholeFile(dir_ / "big.out"), big);
  // Index 2 is reached only if the empty entry before it was given a header of its own.
  ASSERT_TRUE(file.ExtractFile(2, dir_ / "inline.out")) << file.ErrorMessage();
  EXPECT_EQ(ReadWholeFile(dir_ / "inline.out"), "inline");
}

TEST_F(PackageWriterTest, UnusableSourcesAndOutputsAreRefused) {
  WriteWholeFile(dir_ / "in", "data");
  std::string error;
  EXPECT_FALSE(WritePackageFile(dir_ / "ud", {},
                                {PackageEntry{EntryHeaderFields{}, dir_ / "absent", ""}}, error));
  EXPECT_EQ(error, (dir_ / "absent") + ": cannot open: No such file or directory");
  EXPECT_FALSE(WritePackageFile(dir_ / "ud", {},
                                {PackageEntry{EntryHeaderFields{}, dir_.Path(), ""}}, error));
  EXPECT_EQ(error, dir_.Path() + ": not a regular file");
  // Input and output are the same file here. Replacing it would destroy the source, so the content
  // is read back below to show it was not touched.
  EXPECT_FALSE(WritePackageFile(dir_ / "in", {},
                                {PackageEntry{EntryHeaderFields{}, dir_ / "in", ""}}, error));
  EXPECT_EQ(error, (dir_ / "in") + ": is also one of the input files");
  EXPECT_EQ(ReadWholeFile(dir_ / "in"), "data");
  EXPECT_FALSE(WritePackageFile(dir_ / "no/ud", {},
                                {PackageEntry{EntryHeaderFields{}, dir_ / "in", ""}}, error));
  // The message names the path that was asked for, even though it is the directory above it that
  // does not exist.
  EXPECT_EQ(error, (dir_ / "no/ud") + ": cannot create: No such file or directory");
}

TEST_F(PackageWriterTest, SizesBeyondThe32BitFormatAreRefusedBeforeWriting) {
  // The off_t type matters: 3 shifted by 30 as a plain int would overflow.
  MakeSparse(dir_ / "3g-a", off_t{3} << 30);
  MakeSparse(dir_ / "3g-b", off_t{3} << 30);
  MakeSparse(dir_ / "5g", off_t{5} << 30);
  // This is 4294967095 bytes, which still fits an entry's size field. Two 128-byte headers bring
  // the end to 4294967351, which is 56 past the largest 32-bit value.
  MakeSparse(dir_ / "near-4g", off_t{0xFFFFFFFF} - 200);
  struct Case {
    std::vector<std::string> files;
    std::string error;
  };
  // The cases take the three limits in turn: one entry's size, the sum of sizes (twice
  // 3221225472), and the end of the whole package.
  const Case cases[] = {
      {{"5g"}, "5g: 5368709120 bytes do not fit a 32-bit entry size"},
      {{"3g-a", "3g-b"}, "entry sizes add up to 6442450944 bytes, more than 32 bits hold"},
      // The sizes fit; the headers push the end of the package past 4 GiB.
      {{"near-4g"}, "package would be 4294967351 bytes, past the 32-bit offset limit"},
  };
  for (const Case& c : cases) {
    std::vector<PackageEntry> entries;
    for (const std::string& f : c.files)
      entries.push_back(PackageEntry{EntryHeaderFields{}, dir_ / f, ""});
    std::string error;
    EXPECT_FALSE(WritePackageFile(dir_ / "ud", {}, entries, error));
    // Only the entry size message begins with the source path, whose directory is known at run
    // time, so it is put in front for that case alone.
    EXPECT_EQ(error, c.error.find("bytes do not fit") != std::string::npos
                         ? dir_.Path() + "/" + c.error
                         : c.error);
    EXPECT_FALSE(PathExists(dir_ / "ud"));
  }
}

// What stands at the output is replaced only by a finished package, and
// never when it is not a regular file.
TEST_F(PackageWriterTest, OutputIsReplacedOnlyByAFinishedPackage) {
  // The size has to stay above the 1000-byte limit set below, or the write would succeed and the
  // failure would not be tested.
  WriteWholeFile(dir_ / "in", std::string(5000, 'i'));
  const std::vector<PackageEntry> entries = {PackageEntry{EntryHeaderFields{}, dir_ / "in", ""}};
  std::string error;

  // A failure part-way (the file size limit) leaves the old package whole
  // and no new file beside it.
  WriteWholeFile(dir_ / "ud", "old package");
  // A mode of 0600 differs from the usual 0644, so the later mode check can tell a kept mode from
  // a default one.
  ASSERT_EQ(::chmod((dir_ / "ud").c_str(), 0600), 0);
  {
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    // Only the soft limit is lowered. The hard limit stays as it was, which lets the process raise
    // the soft one again without privileges.
    small.rlim_cur = 1000;
    // By default SIGXFSZ ends the process. With the signal ignored, the write fails with EFBIG
    // instead, which is the "File too large" in the expected message.
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked after the limit and the signal handler are restored, so that
    // nothing else the test writes runs under the small limit.
    const bool written = WritePackageFile(dir_ / "ud", {}, entries, error);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, previous);
    EXPECT_FALSE(written);
    EXPECT_EQ(error, (dir_ / "ud") + ": cannot write: File too large");
  }
  EXPECT_EQ(ReadWholeFile(dir_ / "ud"), "old package");
  // The -A option lists dot files too, so a hidden temporary file would be counted. The two
  // expected names are "in" and "ud".
  EXPECT_EQ(::system(("test $(ls -A " + dir_.Path() + " | wc -l) -eq 2").c_str()), 0)
      << "a temporary file was left behind";

  // Success replaces it and keeps its mode.
  ASSERT_TRUE(WritePackageFile(dir_ / "ud", {}, entries, error)) << error;
  // One package header, one entry header and the content make 5256 bytes.
  EXPECT_EQ(ReadWholeFile(dir_ / "ud").size(), 128u * 2 + 5000);
  EXPECT_EQ(ModeBits(dir_ / "ud"), 0600u);

  // A link is followed: its target is replaced and the link stays.
  ASSERT_EQ(::symlink("ud", (dir_ / "link").c_str()), 0);
  // The target is cut down to 5 bytes first, so the size check below can pass only if writing
  // through the link reached it.
  WriteWholeFile(dir_ / "ud", "older");
  ASSERT_TRUE(WritePackageFile(dir_ / "link", {}, entries, error)) << error;
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and report the regular file behind it.
  ASSERT_EQ(::lstat((dir_ / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadWholeFile(dir_ / "ud").size(), 128u * 2 + 5000);

  // Device nodes, directories and links to nothing are left alone. The
  // node is a null device of the test's own (the system's /dev stays out of
  // reach of a faulty writer); making one needs root.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // Nothing in the test creates "nothing", so its absence at the end shows that the writer did not
  // create the target through the link.
  ASSERT_EQ(::symlink("nothing", (dir_ / "dangling").c_str()), 0);
  // The result is kept rather than asserted, so a run without root goes on and skips the cases
  // that need the node.
  const bool haveNode = ::mknod((dir_ / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  ASSERT_EQ(::symlink("null", (dir_ / "to-null").c_str()), 0);
  const std::string notRegular =
      ": not a regular file; the package must be written to a regular file";
  struct Case {
    std::string out;
    std::string error;
  };
  // The FIFO has no reader, so a plain blocking open for writing would hang the test. The refusal
  // therefore has to come from looking at the file type first.
  const Case cases[] = {
      {dir_ / "fifo", (dir_ / "fifo") + notRegular},
      {dir_.Path(), dir_.Path() + notRegular},
      {dir_ / "dangling", (dir_ / "dangling") + ": is a link to nothing; not writing through it"},
      {dir_ / "null", (dir_ / "null") + notRegular},
      {dir_ / "to-null", (dir_ / "to-null") + notRegular},
  };
  for (const Case& c : cases) {
    // The substring matches both "null" and "to-null". Without the node, "to-null" would itself be
    // a link to nothing and give the other message.
    if (!haveNode && c.out.find("null") != std::string::npos) continue;
    EXPECT_FALSE(WritePackageFile(c.out, {}, entries, error)) << c.out;
    EXPECT_EQ(error, c.error);
  }
  // An error message alone would not prove the object survived; replacing it by rename would leave
  // a regular file under the same name. The node is checked in the same way below.
  ASSERT_EQ(::lstat((dir_ / "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  if (haveNode) {
    ASSERT_EQ(::lstat((dir_ / "null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }
  EXPECT_FALSE(PathExists(dir_ / "nothing"));
}

}  // namespace
