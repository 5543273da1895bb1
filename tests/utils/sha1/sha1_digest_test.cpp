// SHA-1 hex digests of files and buffers and the file hash check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/upgrade_log.h"
#include "utils/read_block.h"
#include "utils/sha1/sha1.h"

namespace {

using qv::testing::TempDir;
using qv::testing::UpgradeLogTexts;
using qv::testing::WriteWholeFile;
using qv::upgrader::utils::kReadBlockSize;
using qv::upgrader::utils::sha1::GenerateSHA1HashFromBuffer;
using qv::upgrader::utils::sha1::GenerateSHA1HashFromFile;
using qv::upgrader::utils::sha1::VerifyFileHash;

// Each test gets its own fixture object and so its own dir_, but the log path is fixed: tests run
// at the same time on one /tmp would delete each other's records.
class Sha1 : public ::testing::Test {
 protected:
  void SetUp() override { ::unlink("/tmp/upgrade_log"); }
  TempDir dir_;
};

TEST_F(Sha1, KnownDigestsOfFilesAndBuffers) {
  struct Case {
    std::string content;
    const char* hex;
  };
  // The lengths 0, 3, 56 and 1000000 exercise the padding. At 56 bytes the end marker and the
  // 8-byte length no longer fit in the 64-byte block (56 + 1 + 8 = 65), so a second one is needed;
  // 1000000 is 15625 whole blocks, so the padding takes a block of its own.
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    WriteWholeFile(dir_ / "f", c.content);
    // Declared inside the loop, so a digest left from the case before cannot pass for this one.
    std::string fromFile, fromBuffer;
    EXPECT_TRUE(GenerateSHA1HashFromFile(dir_ / "f", fromFile));
    EXPECT_EQ(fromFile, c.hex);
    EXPECT_TRUE(GenerateSHA1HashFromBuffer(reinterpret_cast<const unsigned char*>(c.content.data()),
                                           static_cast<unsigned int>(c.content.size()),
                                           fromBuffer));
    EXPECT_EQ(fromBuffer, c.hex);
  }
  // Successful calls must log nothing, whatever the input, the empty file included.
  EXPECT_TRUE(UpgradeLogTexts().empty());
}

TEST_F(Sha1, BufferAndFileOfTheSame2500BytesAgree) {
  std::string bytes(2500, '\0');
  // Runs through all 256 byte values, zero included (i = 33 gives 1024, whose low byte is 0), so
  // code that took the data for a C string would stop early.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 1);
  WriteWholeFile(dir_ / "f", bytes);
  std::string fromFile, fromBuffer;
  ASSERT_TRUE(GenerateSHA1HashFromFile(dir_ / "f", fromFile));
  ASSERT_TRUE(GenerateSHA1HashFromBuffer(reinterpret_cast<const unsigned char*>(bytes.data()), 2500,
                                         fromBuffer));
  EXPECT_EQ(fromFile, fromBuffer);
  // Agreement alone would also hold for two equally malformed results, so the form is checked too:
  // 20 digest bytes as 40 lower-case hex digits.
  EXPECT_EQ(fromFile.size(), 40u);
  EXPECT_EQ(fromFile.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(Sha1, FilesOfEverySizeAroundTheReadBlockDigestLikeTheirBytes) {
  // The file is read in whole blocks; the digest must cover exactly its
  // bytes whether it ends on a block's edge, mid-block or inside the first.
  const size_t block = kReadBlockSize;
  // Covers an empty file, sizes on either side of 1024 and of the read block, and several full
  // blocks followed by a partial one.
  const size_t sizes[] = {0, 1, 1023, 1025, block - 1, block, block + 1, 3 * block + 517};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // Takes bits 11 to 18 of the product (i = 0 gives 0, i = 1 gives 239), a pattern that repeats
    // only after 524288 bytes. With a period of 256, a block hashed twice in place of its
    // neighbour could go unnoticed.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
    WriteWholeFile(dir_ / "f", bytes);
    std::string fromFile, fromBuffer;
    ASSERT_TRUE(GenerateSHA1HashFromFile(dir_ / "f", fromFile));
    ASSERT_TRUE(GenerateSHA1HashFromBuffer(reinterpret_cast<const unsigned char*>(bytes.data()),
                                           static_cast<unsigned int>(size), fromBuffer));
    EXPECT_EQ(fromFile, fromBuffer);
  }
  EXPECT_TRUE(UpgradeLogTexts().empty());
}

TEST_F(Sha1, ReadErrorLeavesTheDigestUntouched) {
  // A directory opens for reading, but reading it fails.
  std::string hex = "untouched";
  // A failed read must not be taken for the end of the file, which would return true with the
  // digest of empty input.
  EXPECT_FALSE(GenerateSHA1HashFromFile(dir_.Path(), hex));
  EXPECT_EQ(hex, "untouched");
}

TEST_F(Sha1, MissingFileIsLoggedWithItsErrorNumber) {
  std::string hex = "untouched";
  EXPECT_FALSE(GenerateSHA1HashFromFile(dir_ / "absent", hex));
  EXPECT_EQ(hex, "untouched");
  // Error 2 is ENOENT. The whole log is compared, so a second record would fail the test as well.
  EXPECT_EQ(UpgradeLogTexts(),
            std::vector<std::string>{"Unable to open \"" + (dir_ / "absent") + "\": Error 2"});
}

TEST_F(Sha1, VerifyFileHashExplainsFailuresOnlyWhenAsked) {
  WriteWholeFile(dir_ / "f", "abc");
  const std::string path = dir_ / "f", absent = dir_ / "absent";
  const std::string right = "a9993e364706816aba3e25717850c26c9cd0d89d";
  const std::string upper = "A9993E364706816ABA3E25717850C26C9CD0D89D";
  const std::string openLine = "Unable to open \"" + absent + "\": Error 2";
  struct Case {
    std::string path, expected;
    bool logFailures, result;
    std::vector<std::string> log;
  };
  // The comparison is case-sensitive, so the right digest in upper case is a mismatch. The open
  // failure is logged even with logFailures off, because GenerateSHA1HashFromFile reports it by
  // itself; the flag only adds the line about the hash that could not be generated.
  const Case cases[] = {
      {path, right, true, true, {}},
      {path, upper, false, false, {}},
      {path,
       upper,
       true,
       false,
       {"Hash mismatch for " + path, "  Expected: " + upper, "  Local: " + right}},
      {absent, right, false, false, {openLine}},
      {absent, right, true, false, {openLine, "Unable to generate hash for " + absent}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected + (c.logFailures ? " logged" : " quiet"));
    ::unlink("/tmp/upgrade_log");
    // The log was removed just before, so the comparison below sees the records of this call
    // alone, in order.
    EXPECT_EQ(VerifyFileHash(c.path, c.expected, c.logFailures), c.result);
    EXPECT_EQ(UpgradeLogTexts(), c.log);
  }
}

}  // namespace
