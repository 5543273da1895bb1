// Decoding and checking of the package header and inner-file header records.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/upgrade_log.h"
#include "upgrade_file/inner_file.h"
#include "upgrade_file/inner_file_information.h"
#include "upgrade_file/upgrade_file_information.h"

namespace {

using qv::testing::UpgradeLogTexts;
using qv::upgradeFile::InnerFile;
using qv::upgradeFile::InnerFileInformation;
using qv::upgradeFile::UpgradeFileInformation;

// The ASSERT macros return only from this helper, so a caller keeps running after a failed digest.
// The output buffer needs room for 16 bytes.
void Md5Of(const unsigned char* data, size_t length, unsigned char* digest) {
  unsigned int size = 0;
  ASSERT_EQ(EVP_Digest(data, length, digest, &size, EVP_md5(), nullptr), 1);
  ASSERT_EQ(size, 16u);
}

// A package header laid out byte by byte from the format's table, without the
// project's layout code, so a shared mistake in it cannot go unnoticed.
std::vector<unsigned char> HandMadePackageHeader() {
  std::vector<unsigned char> h(128, 0);
  const unsigned char identity[] = {0x55, 0xDE, 0xAD, 0xBE, 0xEF, 0x55};
  std::memcpy(&h[0], identity, 6);
  // Numbers are stored high byte first, so 0x01 then 0x02 reads as 0x0102, the 258 that the log
  // test expects.
  h[6] = 0x01;  // version 0x0102
  h[7] = 0x02;
  std::memcpy(&h[8], "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 32);  // no terminator
  std::memcpy(&h[40], "1.9.5.0", 7);
  std::memcpy(&h[56], "20240305", 8);
  h[64] = 0xFE;  // upgrade id 0xFEDCBA98, above the signed range
  h[65] = 0xDC;
  h[66] = 0xBA;
  h[67] = 0x98;
  std::memcpy(&h[68], "x1", 2);
  std::memcpy(&h[76], "x2", 2);
  h[84] = 0x00;
  h[85] = 0x00;
  h[86] = 0x01;
  h[87] = 0x00;  // extra word 256
  h[88] = 0x01;
  h[89] = 0x40;
  h[90] = 0x00;
  h[91] = 0x00;  // file size 20971520
  h[95] = 0x77;  // reserved, covered by the digest
  // This has to come last: the digest covers bytes 0 to 111 and is stored in bytes 112 to 127, so
  // a later change to any field would break it.
  Md5Of(h.data(), 112, &h[112]);
  return h;
}

// The size field is always 256, whatever is passed in, so only a 256-byte argument gives a header
// that agrees with its content.
std::vector<unsigned char> HandMadeInnerHeader(const std::vector<unsigned char>& bytes) {
  std::vector<unsigned char> h(128, 0);
  const unsigned char identity[] = {0xF1, 0xE2, 0xD3, 0xC4};
  std::memcpy(&h[0], identity, 4);
  h[4] = 0x11;  // entry word 1 = 0x11000001
  h[7] = 0x01;
  h[11] = 0x02;  // entry word 2 = 2
  h[12] = 0x00;
  h[13] = 0x00;
  h[14] = 0x01;
  h[15] = 0x00;  // size 256
  h[16] = 'a';
  h[17] = 'b';  // then 30 NUL bytes
  // An entry's digest runs over the first 112 header bytes and then the content, unlike the
  // package digest, which covers header bytes alone.
  std::vector<unsigned char> covered(h.begin(), h.begin() + 112);
  covered.insert(covered.end(), bytes.begin(), bytes.end());
  Md5Of(covered.data(), covered.size(), &h[112]);
  return h;
}

class HeaderRecords : public ::testing::Test {
 protected:
  // The log sits at a fixed path, so lines from an earlier test would otherwise be counted in this
  // one. A missing file is fine, since the result is ignored.
  void SetUp() override { ::unlink("/tmp/upgrade_log"); }
};

TEST_F(HeaderRecords, PackageHeaderDecodesFieldsAndLogsThemInOrder) {
  const auto h = HandMadePackageHeader();
  UpgradeFileInformation info;
  ASSERT_TRUE(info.ParseHeader(h.data(), 128)) << info.ErrorMessage();
  EXPECT_TRUE(info.Valid());
  EXPECT_EQ(info.Version(), 0x0102);
  EXPECT_EQ(info.UpgradeName(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
  EXPECT_EQ(info.ReleaseName(), "1.9.5.0");
  EXPECT_EQ(info.FileDate(), "20240305");
  EXPECT_EQ(info.UpgradeId(), 0xFEDCBA98u);
  EXPECT_EQ(info.ExtraText1(), "x1");
  EXPECT_EQ(info.ExtraText2(), "x2");
  EXPECT_EQ(info.ExtraWord(), 256u);
  EXPECT_EQ(info.FileSize(), 20971520u);
  EXPECT_EQ(std::memcmp(info.HeaderMd5(), &h[112], 16), 0);
  // Comparing the whole list also shows that the extra texts, the extra word and the file size are
  // not logged.
  EXPECT_EQ(UpgradeLogTexts(), (std::vector<std::string>{
                                   "Version 258",
                                   "Upgrade Name: ABCDEFGHIJKLMNOPQRSTUVWXYZ012345",
                                   "Release Name: 1.9.5.0",
                                   "File Date: 20240305",
                                   "Upgrade ID: 4275878552",
                               }));
}

TEST_F(HeaderRecords, PackageHeaderWithEmptyNameLogsLabelAlone) {
  auto h = HandMadePackageHeader();
  h[8] = 0;  // the rest of the field is ignored after a leading NUL
  // The digest covers the changed byte, so it is computed again; otherwise the parse would fail on
  // the MD5 check.
  Md5Of(h.data(), 112, &h[112]);
  UpgradeFileInformation info;
  ASSERT_TRUE(info.ParseHeader(h.data(), 128));
  EXPECT_EQ(info.UpgradeName(), "");
  // Index 1 is the name line, after the version line. The label keeps its trailing space.
  EXPECT_EQ(UpgradeLogTexts().at(1), "Upgrade Name: ");
}

TEST_F(HeaderRecords, PackageHeaderFailures) {
  struct Case {
    const char* name;
    unsigned int length;
    int changedByte;  // -1: none
    const char* reason;
    bool logsFields;
  };
  // The last column records how far parsing got: the five field lines are logged before the digest
  // is checked, so an MD5 failure still leaves them in the log, while a length or identity failure
  // leaves none.
  const Case cases[] = {
      {"short buffer", 127, -1, "Buffer is smaller than header size", false},
      // length is checked before the identity is looked at
      {"short buffer, bad identity", 127, 0, "Buffer is smaller than header size", false},
      {"identity", 128, 0, "Header identity failed", false},
      {"last identity byte", 128, 5, "Header identity failed", false},
      {"reserved area", 128, 100, "Header MD5 check failed", true},
      {"file size", 128, 91, "Header MD5 check failed", true},
      {"stored digest", 128, 127, "Header MD5 check failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink("/tmp/upgrade_log");
    auto h = HandMadePackageHeader();
    // Flipping one bit always changes the byte, and the digest is left stale on purpose. At offset
    // 91, 0x00 becomes 0x01 and the size reads 20971521.
    if (c.changedByte >= 0) h[c.changedByte] ^= 0x01;
    UpgradeFileInformation info;
    EXPECT_FALSE(info.ParseHeader(h.data(), c.length));
    EXPECT_FALSE(info.Valid());
    EXPECT_EQ(info.ErrorMessage(), c.reason);
    EXPECT_EQ(UpgradeLogTexts().size(), c.logsFields ? 5u : 0u);
  }
}

TEST_F(HeaderRecords, DefaultPackageRecordIsEmptyAndHeaderSizeIsConstant) {
  const UpgradeFileInformation info;
  EXPECT_EQ(info.HeaderSize(), 128u);
  EXPECT_FALSE(info.Valid());
  EXPECT_EQ(info.FileSize(), 0u);
  EXPECT_EQ(info.UpgradeName(), "");
  const unsigned char zeros[16] = {};
  EXPECT_EQ(std::memcmp(info.HeaderMd5(), zeros, 16), 0);
}

TEST_F(HeaderRecords, InnerHeaderKeepsAllTextBytesAndValidatesDigest) {
  const std::vector<unsigned char> bytes(256, 0x5A);
  auto h = HandMadeInnerHeader(bytes);
  InnerFile entry;
  ASSERT_TRUE(entry.ParseHeader(h.data(), 128));
  const InnerFileInformation& info = entry.Information();
  EXPECT_EQ(info.EntryWord1(), 0x11000001u);
  EXPECT_EQ(info.EntryWord2(), 2u);
  EXPECT_EQ(entry.FileSize(), 256u);
  // Entry text keeps all 32 bytes, whereas the package's text fields stop at the first NUL. A
  // std::string comparison counts the NULs, so a plain "ab" would not match.
  EXPECT_EQ(info.EntryText(), std::string("ab") + std::string(30, '\0'));
  EXPECT_TRUE(UpgradeLogTexts().empty());

  std::vector<unsigned char> covered(h.begin(), h.begin() + 112);
  covered.insert(covered.end(), bytes.begin(), bytes.end());
  // One byte longer than a digest, so that a length of 17 can be passed without reading past the
  // array.
  unsigned char digest[17];
  Md5Of(covered.data(), covered.size(), digest);
  digest[16] = 0xEE;  // bytes past the sixteenth are not compared
  EXPECT_TRUE(entry.ValidateMD5Hash(digest, 17));
  EXPECT_TRUE(entry.ValidateMD5Hash(digest, 16));
  // The bytes are still correct here; the length below 16 alone causes the refusal.
  EXPECT_FALSE(entry.ValidateMD5Hash(digest, 15));
  // Changing the last digest byte shows that the comparison reaches the sixteenth byte.
  digest[15] ^= 0x80;
  EXPECT_FALSE(entry.ValidateMD5Hash(digest, 16));
}

TEST_F(HeaderRecords, InnerHeaderFailures) {
  // No content is needed, because both parses below fail before any digest matters.
  auto h = HandMadeInnerHeader({});
  InnerFileInformation shortBuffer;
  EXPECT_FALSE(shortBuffer.ParseHeader(h.data(), 127));
  EXPECT_EQ(shortBuffer.ErrorMessage(), "Buffer is smaller than header size");

  h[3] = 0xC5;
  InnerFileInformation badIdentity;
  EXPECT_FALSE(badIdentity.ParseHeader(h.data(), 128));
  EXPECT_EQ(badIdentity.ErrorMessage(), "Internal file header identity failed");
  // The header bytes hold a size of 256, so the zero shows that a failed identity check leaves the
  // fields unread.
  EXPECT_EQ(badIdentity.FileSize(), 0u);
}

}  // namespace
