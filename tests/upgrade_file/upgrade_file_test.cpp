// Verifying packages end to end and extracting their entries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/device_required.h"
#include "tests/support/files.h"
#include "tests/support/upgrade_log.h"
#include "upgrade_file/layout.h"
#include "upgrade_file/package_writer.h"
#include "upgrade_file/upgrade_file.h"
#include "utils/read_block.h"

namespace {

using qv::testing::ModeBits;
using qv::testing::PathExists;
using qv::testing::ReadWholeFile;
using qv::testing::TempDir;
using qv::testing::UpgradeLogTexts;
using qv::testing::WriteWholeFile;
using qv::upgradeFile::BuildPackage;
using qv::upgradeFile::EncodePackageHeader;
using qv::upgradeFile::EntryHeaderFields;
using qv::upgradeFile::PackageEntry;
using qv::upgradeFile::PackageError;
using qv::upgradeFile::PackageHeaderFields;
using qv::upgradeFile::UpgradeFile;
using qv::upgrader::utils::kReadBlockSize;

PackageHeaderFields SampleHeader() {
  PackageHeaderFields h;
  h.version = 3;
  h.upgradeName = "router upgrade";
  h.releaseName = "1.9.5.1";
  h.fileDate = "20240305";
  h.upgradeId = 42;
  return h;
}

std::string Package(const std::vector<std::string>& contents) {
  std::vector<PackageEntry> entries;
  for (const std::string& c : contents) entries.push_back(PackageEntry{EntryHeaderFields{}, "", c});
  std::string package, error;
  EXPECT_TRUE(BuildPackage(SampleHeader(), entries, package, error)) << error;
  return package;
}

// Replaces the package header with one that declares `fileSize` entry bytes.
void DeclareFileSize(std::string& package, uint32_t fileSize) {
  unsigned char header[128];
  std::string error;
  ASSERT_TRUE(EncodePackageHeader(SampleHeader(), fileSize, header, error)) << error;
  package.replace(0, 128, reinterpret_cast<const char*>(header), 128);
}

void PutBigEndian(std::string& bytes, size_t offset, uint32_t value) {
  for (int i = 3; i >= 0; --i, value >>= 8) bytes[offset + i] = static_cast<char>(value & 0xFF);
}

// A package assembled byte by byte from the format's tables, with neither the
// layout code nor the writer, so the reader is checked against an
// independent producer.
std::string HandMadePackage(const std::vector<std::string>& contents, uint32_t declaredSize) {
  auto md5 = [](const std::string& bytes) {
    unsigned char digest[16];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), 16);
  };
  std::string header(128, '\0');
  header.replace(0, 6, "\x55\xDE\xAD\xBE\xEF\x55");
  header.replace(8, 4, "hand");
  PutBigEndian(header, 88, declaredSize);
  std::string package = header.substr(0, 112) + md5(header.substr(0, 112));
  for (const std::string& content : contents) {
    std::string inner(112, '\0');
    inner.replace(0, 4, "\xF1\xE2\xD3\xC4");
    PutBigEndian(inner, 12, static_cast<uint32_t>(content.size()));
    package += inner + md5(inner + content) + content;
  }
  return package;
}

class UpgradeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unlink("/tmp/upgrade_log");
    ASSERT_FALSE(dir_.Path().empty());
  }
  std::string Store(const std::string& package, const std::string& name = "ud-test") {
    const std::string path = dir_ / name;
    WriteWholeFile(path, package);
    return path;
  }
  TempDir dir_;
};

TEST_F(UpgradeFileTest, TwoEntriesAreListedAndExtracted) {
  const std::string a(10, 'a'), b = "0123456789abcdefghij";
  UpgradeFile file(Store(Package({a, b})));
  ASSERT_TRUE(file.ParseFile()) << file.ErrorMessage();
  EXPECT_TRUE(file.Valid());
  EXPECT_EQ(file.Offsets(), (std::vector<uint32_t>{256, 394}));
  ASSERT_EQ(file.Files().size(), 2u);
  EXPECT_EQ(file.Files()[1].FileSize(), 20u);
  const std::vector<std::string> log = UpgradeLogTexts();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0], "Version 3");
  EXPECT_EQ(log[5], "Upgrade file size 30");

  const mode_t old = ::umask(022);
  ASSERT_TRUE(file.ExtractFile(1, dir_ / "b")) << file.ErrorMessage();
  ASSERT_TRUE(file.ExtractFile(0, dir_ / "a")) << file.ErrorMessage();
  ::umask(old);
  EXPECT_EQ(ReadWholeFile(dir_ / "a"), a);
  EXPECT_EQ(ReadWholeFile(dir_ / "b"), b);
  EXPECT_EQ(ModeBits(dir_ / "b"), 0755u);
}

TEST_F(UpgradeFileTest, IndependentlyMadePackageVerifies) {
  const std::string a(10, 'a'), b(20, 'b');
  UpgradeFile exact(Store(HandMadePackage({a, b}, 30)));
  ASSERT_TRUE(exact.ParseFile()) << exact.ErrorMessage();
  EXPECT_EQ(exact.Information().UpgradeName(), "hand");
  EXPECT_EQ(exact.Offsets(), (std::vector<uint32_t>{256, 394}));
  ASSERT_TRUE(exact.ExtractFile(1, dir_ / "b")) << exact.ErrorMessage();
  EXPECT_EQ(ReadWholeFile(dir_ / "b"), b);
}

TEST_F(UpgradeFileTest, ZeroByteEntryMakesA256BytePackage) {
  const std::string package = Package({""});
  ASSERT_EQ(package.size(), 256u);
  UpgradeFile file(Store(package));
  ASSERT_TRUE(file.ParseFile()) << file.ErrorMessage();
  EXPECT_EQ(file.Offsets(), (std::vector<uint32_t>{256}));
  ASSERT_TRUE(file.ExtractFile(0, dir_ / "empty")) << file.ErrorMessage();
  EXPECT_TRUE(PathExists(dir_ / "empty"));
  EXPECT_EQ(ReadWholeFile(dir_ / "empty"), "");
}

TEST_F(UpgradeFileTest, EntriesAroundTheReadBlockRoundTrip) {
  // Entry bytes are read in whole blocks: an entry that ends on a block's
  // edge, mid-block or inside its first block, followed by further entries,
  // must verify and come out byte for byte.
  const size_t block = kReadBlockSize;
  for (size_t size :
       {size_t{1}, size_t{1023}, size_t{1025}, block - 1, block, block + 1, 3 * block + 517}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + 3 + i / 251);
    const std::vector<std::string> entries = {"x", content, "", "tail"};
    UpgradeFile file(Store(HandMadePackage(entries, static_cast<uint32_t>(size + 5))));
    ASSERT_TRUE(file.ParseFile()) << file.ErrorMessage();
    EXPECT_EQ(file.Offsets(), (std::vector<uint32_t>{256, 385, static_cast<uint32_t>(513 + size),
                                                     static_cast<uint32_t>(641 + size)}));
    for (unsigned index = 0; index < 4; ++index) {
      ASSERT_TRUE(file.ExtractFile(index, dir_ / "out")) << file.ErrorMessage();
      EXPECT_EQ(ReadWholeFile(dir_ / "out"), entries[index]);
    }
  }
}

TEST_F(UpgradeFileTest, EntryDamagedBeyondItsFirstReadBlockFails) {
  const size_t block = kReadBlockSize;
  std::string content(2 * block + 300, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 509);
  const std::string good = Package({"abc", content});
  const size_t entryAt = good.size() - content.size();
  std::string changed = good;
  changed[entryAt + block + 100] ^= 0x01;
  const struct {
    const char* name;
    std::string package;
    const char* message;
  } cases[] = {
      {"cut in the second block", good.substr(0, entryAt + block + 100), "Unable to read bytes"},
      {"cut one byte short", good.substr(0, good.size() - 1), "Unable to read bytes"},
      {"byte changed in the second block", changed, "Inner header MD5 check failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeFile file(Store(c.package));
    EXPECT_FALSE(file.ParseFile());
    EXPECT_EQ(file.ErrorMessage(), c.message);
    EXPECT_EQ(file.Files().size(), 1u);
  }
}

TEST_F(UpgradeFileTest, TrailingBytesAreNeverRead) {
  UpgradeFile file(Store(Package({"abc", "de"}) + std::string(3000, '\x7F')));
  ASSERT_TRUE(file.ParseFile()) << file.ErrorMessage();
  EXPECT_EQ(file.Files().size(), 2u);
}

TEST_F(UpgradeFileTest, DeclaredSizeThatIsNeverMetReadsOnUntilTheEnd) {
  std::string package = Package({std::string(10, 'a'), std::string(20, 'b')});
  DeclareFileSize(package, 25);
  UpgradeFile file(Store(package));
  EXPECT_FALSE(file.ParseFile());
  EXPECT_FALSE(file.Valid());
  EXPECT_EQ(file.ErrorMessage(), "Unable to read inner file header");
  // Both entries were verified before the end of the file was reached.
  EXPECT_EQ(file.Offsets(), (std::vector<uint32_t>{256, 394}));
}

TEST_F(UpgradeFileTest, DamagedPackagesFailWithTheirReason) {
  const std::string good = Package({std::string(10, 'a'), std::string(1500, 'b')});
  struct Case {
    const char* name;
    std::string package;
    const char* message;
    PackageError error;
    size_t entriesListed;
  };
  auto changed = [&](size_t offset) {
    std::string p = good;
    p[offset] ^= 0x01;
    return p;
  };
  // An entry declaring far more bytes than the file holds, even more than
  // the 32-bit offsets can reach: the package is merely cut short.
  std::string hugeEntry = Package({"abc"});
  PutBigEndian(hugeEntry, 128 + 12, 0xFFFFFF00u);  // declared entry size
  const Case cases[] = {
      {"empty file", "", "Unable to read header bytes", PackageError::kHeaderRead, 0},
      {"cut inside package header", good.substr(0, 127), "Unable to read header bytes",
       PackageError::kHeaderRead, 0},
      {"package identity", changed(2), "Unable to parse header", PackageError::kHeaderParse, 0},
      {"package digest", changed(100), "Unable to parse header", PackageError::kHeaderParse, 0},
      {"no entry header", good.substr(0, 128), "Unable to read inner file header",
       PackageError::kEntryHeaderRead, 0},
      {"cut inside inner header", good.substr(0, 200), "Unable to read inner file header",
       PackageError::kEntryHeaderRead, 0},
      {"inner identity", changed(128), "Unable to parse inner header",
       PackageError::kEntryHeaderParse, 0},
      {"cut inside first entry", good.substr(0, 260), "Unable to read bytes",
       PackageError::kEntryRead, 0},
      {"cut inside second entry", good.substr(0, good.size() - 1), "Unable to read bytes",
       PackageError::kEntryRead, 1},
      {"byte of first entry", changed(260), "Inner header MD5 check failed",
       PackageError::kEntryDigest, 0},
      {"inner reserved area", changed(128 + 60), "Inner header MD5 check failed",
       PackageError::kEntryDigest, 0},
      {"inner entry words", changed(128 + 5), "Inner header MD5 check failed",
       PackageError::kEntryDigest, 0},
      {"last byte of second entry", changed(good.size() - 1), "Inner header MD5 check failed",
       PackageError::kEntryDigest, 1},
      {"entry declared past 4 GiB in a short file", hugeEntry, "Unable to read bytes",
       PackageError::kEntryRead, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeFile file(Store(c.package));
    EXPECT_FALSE(file.ParseFile());
    EXPECT_FALSE(file.Valid());
    EXPECT_EQ(file.ErrorMessage(), c.message);
    EXPECT_EQ(file.Error(), c.error);
    EXPECT_EQ(file.Files().size(), c.entriesListed);
    EXPECT_EQ(file.Offsets().size(), c.entriesListed);
  }
}

TEST_F(UpgradeFileTest, HeaderFailureKeepsItsReasonInTheHeaderRecord) {
  std::string package = Package({"abc"});
  package[100] ^= 0x01;
  UpgradeFile file(Store(package));
  EXPECT_FALSE(file.ParseFile());
  EXPECT_EQ(file.ErrorMessage(), "Unable to parse header");
  EXPECT_EQ(file.Information().ErrorMessage(), "Header MD5 check failed");
  // The fields were logged; the size line was not.
  const std::vector<std::string> log = UpgradeLogTexts();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[4], "Upgrade ID: 42");
}

TEST_F(UpgradeFileTest, PathRules) {
  UpgradeFile nothing;
  EXPECT_FALSE(nothing.ParseFile());
  EXPECT_EQ(nothing.ErrorMessage(), "No file specified");
  EXPECT_FALSE(nothing.ExtractFile(0, dir_ / "x"));
  EXPECT_EQ(nothing.ErrorMessage(), "Invalid offset");

  const std::string first = Store(Package({"first"}), "ud-first");
  const std::string second = Store(Package({"second", "more"}), "ud-second");
  UpgradeFile file(first);
  ASSERT_TRUE(file.ParseFile("")) << file.ErrorMessage();
  EXPECT_EQ(file.Files().size(), 1u);
  ASSERT_TRUE(file.ParseFile(second)) << file.ErrorMessage();
  EXPECT_EQ(file.Path(), second);
  EXPECT_EQ(file.Files().size(), 2u);
  ASSERT_TRUE(file.ExtractFile(0, dir_ / "out")) << file.ErrorMessage();
  EXPECT_EQ(ReadWholeFile(dir_ / "out"), "second");
  EXPECT_FALSE(file.ExtractFile(2, dir_ / "out"));
  EXPECT_EQ(file.ErrorMessage(), "Invalid offset");

  UpgradeFile missing(dir_ / "absent");
  EXPECT_FALSE(missing.ParseFile());
  EXPECT_EQ(missing.ErrorMessage(),
            "Couldn't open file " + (dir_ / "absent") + ": error: No such file or directory");

  // A FIFO (swapped in for the package after it was found) is refused at
  // once, not waited on for a writer that never comes; so is a directory.
  ASSERT_EQ(::mkfifo((dir_ / "ud-fifo").c_str(), 0600), 0);
  for (const std::string& odd : {dir_ / "ud-fifo", dir_.Path()}) {
    UpgradeFile notAFile(odd);
    EXPECT_FALSE(notAFile.ParseFile());
    EXPECT_EQ(notAFile.ErrorMessage(), "Couldn't open file " + odd + ": error: not a regular file");
  }
}

TEST_F(UpgradeFileTest, ExtractionFailures) {
  const std::string path = Store(Package({"abc", std::string(3000, 'z')}));
  {
    UpgradeFile file(path);
    ASSERT_TRUE(file.ParseFile()) << file.ErrorMessage();
    const std::string dest = dir_ / "no-such-dir/out";
    EXPECT_FALSE(file.ExtractFile(0, dest));
    EXPECT_EQ(file.ErrorMessage(),
              "Couldn't open extraction file " + dest + ": error: No such file or directory");

    // What cannot be removed is reported for what it is.
    const std::string directory = dir_ / "a-directory";
    ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
    EXPECT_FALSE(file.ExtractFile(0, directory));
    EXPECT_EQ(file.ErrorMessage(),
              "Couldn't open extraction file " + directory + ": error: Is a directory");
  }
  {
    UpgradeFile file(path);
    ASSERT_TRUE(file.ParseFile()) << file.ErrorMessage();
    ASSERT_EQ(::truncate(path.c_str(), 2000), 0);  // package cut after it was verified
    EXPECT_FALSE(file.ExtractFile(1, dir_ / "partial"));
    EXPECT_EQ(file.ErrorMessage(), "Error reading internal file to extract");
    // What was copied before the end is not left behind.
    EXPECT_FALSE(PathExists(dir_ / "partial"));

    file.Close();
    EXPECT_FALSE(file.ExtractFile(0, dir_ / "closed"));
    EXPECT_EQ(file.ErrorMessage(),
              "Couldn't open upgrade file " + path + ": error: closed after verification");
    EXPECT_FALSE(PathExists(dir_ / "closed"));
  }
}

TEST_F(UpgradeFileTest, ExtractionThatFillsTheFileSystemLeavesNothing) {
  const std::string small = dir_ / "small";
  ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
  if (::mount("qvsmall", small.c_str(), "tmpfs", 0, "size=16k") != 0) {
    QV_SKIP_WITHOUT_DEVICE(std::string("cannot mount a small tmpfs: ") + std::strerror(errno));
  }
  UpgradeFile file(Store(Package({"abc", std::string(64 * 1024, 'z')})));
  ASSERT_TRUE(file.ParseFile()) << file.ErrorMessage();
  const std::string dest = small + "/fs-validator";
  EXPECT_FALSE(file.ExtractFile(1, dest));
  EXPECT_EQ(file.ErrorMessage(),
            "Error writing extraction file " + dest + ": error: No space left on device");
  EXPECT_FALSE(PathExists(dest));
  // The smaller entry still fits: the space was given back.
  EXPECT_TRUE(file.ExtractFile(0, dest)) << file.ErrorMessage();
  ASSERT_EQ(::umount(small.c_str()), 0);
}

// The package lies where its owner can change it between verification and
// extraction: a change in place is caught by the digest, a file renamed over
// the path is never read.
TEST_F(UpgradeFileTest, PackageChangedAfterVerificationIsNotExtracted) {
  const std::string content(2500, 'v');
  const std::string good = Package({"abc", content});
  struct Case {
    const char* name;
    size_t offset;  // of the byte changed in place
  };
  const size_t second = 128 + 128 + 3;  // the second entry's inner header
  const Case cases[] = {
      {"first byte of the entry", second + 128},
      {"last byte of the entry", good.size() - 1},
      {"reserved area of its header", second + 60},
      {"size field of its header", second + 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Store(good);
    UpgradeFile file(path);
    ASSERT_TRUE(file.ParseFile()) << file.ErrorMessage();
    std::string changed = good;
    changed[c.offset] ^= 0x01;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &changed[c.offset], 1, static_cast<off_t>(c.offset)), 1);
    ::close(fd);

    WriteWholeFile(dir_ / "validator", "earlier file");
    EXPECT_FALSE(file.ExtractFile(1, dir_ / "validator"));
    EXPECT_EQ(file.ErrorMessage(), "Entry 1 of " + path + " changed after verification");
    EXPECT_FALSE(PathExists(dir_ / "validator"));
    // The first entry did not change and still comes out.
    ASSERT_TRUE(file.ExtractFile(0, dir_ / "first")) << file.ErrorMessage();
    EXPECT_EQ(ReadWholeFile(dir_ / "first"), "abc");
  }

  // Another package of the same layout renamed over the path.
  const std::string path = Store(good);
  UpgradeFile file(path);
  ASSERT_TRUE(file.ParseFile()) << file.ErrorMessage();
  const std::string other = Store(Package({"abc", std::string(2500, 'X')}), "ud-other");
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  ASSERT_TRUE(file.ExtractFile(1, dir_ / "validator")) << file.ErrorMessage();
  EXPECT_TRUE(ReadWholeFile(dir_ / "validator") == content) << "another file was read";
}

TEST_F(UpgradeFileTest, ExtractionReplacesWhateverIsAtTheDestination) {
  UpgradeFile file(Store(Package({"payload"})));
  ASSERT_TRUE(file.ParseFile()) << file.ErrorMessage();

  // A link planted at the destination must not redirect the write.
  const std::string victim = dir_ / "victim";
  WriteWholeFile(victim, "keep me");
  const std::string link = dir_ / "validator";
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_TRUE(file.ExtractFile(0, link)) << file.ErrorMessage();
  EXPECT_EQ(ReadWholeFile(victim), "keep me");
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadWholeFile(link), "payload");

  // An older, longer file of another mode is replaced, not overwritten in place.
  const std::string old = dir_ / "old";
  WriteWholeFile(old, std::string(100, 'o'));
  ASSERT_EQ(::chmod(old.c_str(), 0600), 0);
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(file.ExtractFile(0, old)) << file.ErrorMessage();
  ::umask(mask);
  EXPECT_EQ(ReadWholeFile(old), "payload");
  EXPECT_EQ(ModeBits(old), 0755u);
}

TEST_F(UpgradeFileTest, EntryPastFourGiBIsRefusedOnlyWhenTheFileHoldsIt) {
  // One entry of 0xFFFFFF00 bytes behind the two headers ends exactly at
  // 4 GiB, one byte past what a 32-bit offset can name.
  std::string package = HandMadePackage({"abc"}, 0xFFFFFF00u);
  PutBigEndian(package, 128 + 12, 0xFFFFFF00u);
  struct Case {
    off_t fileSize;
    const char* message;
  };
  const Case cases[] = {
      {off_t{1} << 32, "Inner file sizes pass the 32-bit offset limit"},
      {(off_t{1} << 32) - 1, "Unable to read bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileSize);
    const std::string path = Store(package);
    ASSERT_EQ(::truncate(path.c_str(), c.fileSize), 0);  // sparse: tmpfs keeps the hole
    UpgradeFile file(path);
    EXPECT_FALSE(file.ParseFile());
    EXPECT_EQ(file.ErrorMessage(), c.message);
    EXPECT_TRUE(file.Files().empty());
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
}

// The format stores no entry count: the reader's listing is bounded by
// refusing packages of more entries than the limit.
TEST_F(UpgradeFileTest, PackageOfMoreEntriesThanTheLimitIsRefused) {
  const uint32_t limit = qv::upgradeFile::layout::kMaxEntries;
  for (uint32_t count : {limit, limit + 1}) {
    SCOPED_TRACE(count);
    // Empty entries and a last one of one byte, so all of them are read.
    std::vector<std::string> contents(count);
    contents.back() = "x";
    UpgradeFile file(Store(HandMadePackage(contents, 1)));
    const bool parsed = file.ParseFile();
    EXPECT_EQ(parsed, count <= limit) << file.ErrorMessage();
    if (!parsed) {
      EXPECT_EQ(file.ErrorMessage(), "Package holds more than 4096 inner files");
    }
    EXPECT_EQ(file.Files().size(), limit);
  }
}

// Extraction to a descriptor the caller opened reads the entry again and
// checks its digest, so a package changed after the parse is caught; what
// was written stays with the caller.
TEST_F(UpgradeFileTest, ExtractionToADescriptorRechecksTheEntryDigest) {
  const std::string payload(3000, 'p');
  const std::string path = Store(Package({"abc", payload}));
  UpgradeFile file(path);
  ASSERT_TRUE(file.ParseFile()) << file.ErrorMessage();

  struct Case {
    const char* name;
    std::function<void()> change;  // applied to the package after the parse
    bool ok;
    std::string error;
  };
  const std::string good = ReadWholeFile(path);
  const std::string changed = "Entry 1 of " + path + " changed after verification";
  const size_t second = 128 + 128 + 3;  // the second entry's inner header
  auto patch = [&](size_t at) {
    std::string patched = good;
    patched[at] ^= 0x01;
    WriteWholeFile(path, patched);
  };
  const Case cases[] = {
      {"unchanged", [&] { WriteWholeFile(path, good); }, true, ""},
      {"entry byte", [&] { patch(second + 128 + 2999); }, false, changed},
      {"entry header", [&] { patch(second + 60); }, false, changed},
      {"cut short", [&] { WriteWholeFile(path, good.substr(0, good.size() - 1)); }, false,
       "Error reading internal file to extract"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The pipe holds the whole entry, so the copy never waits for a reader.
    ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 65536), 65536);
    EXPECT_EQ(file.ExtractFileTo(1, fds[1], "the pipe"), c.ok) << file.ErrorMessage();
    if (!c.ok) {
      EXPECT_EQ(file.ErrorMessage(), c.error);
    }
    ::close(fds[1]);
    std::string copied;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) copied.append(buffer, n);
    ::close(fds[0]);
    if (c.ok) {
      EXPECT_EQ(copied, payload);
    }
  }
  EXPECT_FALSE(file.ExtractFileTo(2, 1, "standard output"));
  EXPECT_EQ(file.ErrorMessage(), "Invalid offset");
  EXPECT_FALSE(file.ExtractFileTo(0, -1, "nowhere"));
  EXPECT_EQ(file.ErrorMessage(),
            "Error writing extraction file nowhere: error: Bad file descriptor");
}

}  // namespace
