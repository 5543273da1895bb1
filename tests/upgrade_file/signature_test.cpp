// Signature blocks, checked against certificates and signatures that the
// openssl command-line tool makes at test time (an independent producer).
#include "upgrade_file/signature.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/signing_cases.h"
#include "tests/support/signing_keys.h"
#include "upgrade_file/package_writer.h"
#include "upgrade_file/upgrade_file.h"

namespace qv::upgradeFile {
namespace {

using qv::testing::ReadWholeFile;
using qv::testing::TempDir;
using qv::testing::WriteWholeFile;

// The result is the raw status from std::system, so callers compare it only with 0. Both output
// streams are dropped, and the string passes through the shell, which splits it at spaces: paths
// put into a command unquoted must hold none.
int Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Made on first use, so a run that filters these tests out makes none.
const qv::testing::SigningKeys* keys = nullptr;

// Sign, ContentSize and Digest read whatever file content_ names at the moment of the call. A test
// can therefore sign, then rewrite the file or point content_ elsewhere, and Verify will judge the
// old block against the new bytes.
class Signature : public ::testing::Test {
 protected:
  void SetUp() override {
    keys = &qv::testing::SigningKeys::Get();
    if (!keys->Ok()) GTEST_SKIP() << "the openssl command could not make the test certificates";
    content_ = dir_ / "content";
    // This makes 100003 bytes with a distinct tail, so a test can change the last three alone and
    // show that the digest reaches the end of the file.
    WriteWholeFile(content_, std::string(100000, 'p') + "end");
  }

  // The block that CreateSignatureBlock makes over the whole content file.
  std::vector<unsigned char> Sign(const std::string& signer, const std::string& chain) {
    const int fd = open(content_.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<unsigned char> block;
    std::string reason;
    const bool made = CreateSignatureBlock(fd, ContentSize(), *keys / (signer + ".pem"),
                                           *keys / (signer + ".key"),
                                           chain.empty() ? "" : *keys / chain, block, reason);
    close(fd);
    // An ASSERT macro returns without a value and so cannot stand in a function that returns one.
    // A failed signing is recorded here and the test goes on with whatever the block holds.
    EXPECT_TRUE(made) << reason;
    return block;
  }

  // The size is read afresh on each call, so it follows content_ when a test changes it.
  size_t ContentSize() const { return ReadWholeFile(content_).size(); }

  // The digest is computed here straight from OpenSSL, not taken from the signing code, so an
  // error in how that code hashes the file would show up as a mismatch.
  std::vector<unsigned char> Digest() const {
    const std::string bytes = ReadWholeFile(content_);
    std::vector<unsigned char> digest(kContentDigestSize);
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
  }

  // Checks `block` (with or without its trailer) against the content's digest.
  bool Verify(std::vector<unsigned char> block, const std::string& trust, std::string& signer,
              std::string& reason) {
    // The trailer opens with an 8-byte magic. The size test comes first because the iterator
    // arithmetic would otherwise run before the start of a short block. Bare DER from the openssl
    // command has no magic at this place and passes through whole.
    if (block.size() >= kSignatureTrailerSize &&
        std::equal(kSignatureMagic, kSignatureMagic + 8, block.end() - kSignatureTrailerSize)) {
      block.resize(block.size() - kSignatureTrailerSize);
    }
    const std::vector<unsigned char> digest = Digest();
    unsigned char d[kContentDigestSize];
    std::copy(digest.begin(), digest.end(), d);
    std::string text;
    // A trust file that cannot be read ends the check before the block is looked at; the reason is
    // then the one ReadTrustFile gave, and signer keeps its value.
    if (!ReadTrustFile(trust, false, text, reason)) return false;
    return VerifySignatureBlock(block, d, text, trust, signer, reason);
  }

  TempDir dir_;
  std::string content_;
};

TEST_F(Signature, BlockFromTheChainVerifiesAgainstTheRootAndNamesTheSigner) {
  std::string signer, reason;
  ASSERT_TRUE(Verify(Sign("signer", "inter.pem"), *keys / "root.pem", signer, reason)) << reason;
  EXPECT_EQ(signer, "CN=Release Signer,O=Maker");
}

TEST_F(Signature, TrustIsDecidedByTheAnchors) {
  // Each block is made over the unchanged content, so only trust can decide a row. The first two
  // rows use the same block: with the intermediate as anchor the path ends there and no root is
  // needed, while with the root as anchor the link between signer and root is missing and the
  // check must fail.
  const struct {
    const char* name;
    const char* signer;
    const char* chain;
    std::string trust;
    bool verifies;
  } cases[] = {
      {"intermediate trusted alone", "signer", "", *keys / "inter.pem", true},
      {"root without the intermediate in the block", "signer", "", *keys / "root.pem", false},
      {"another hierarchy's signer", "stranger", "", *keys / "root.pem", false},
      {"another hierarchy's root only", "signer", "inter.pem", *keys / "other.pem", false},
  };
  for (const auto& c : cases) {
    // The preset value shows that a refused block leaves signer alone, so a caller cannot pick up
    // a name from a signature that was not accepted.
    std::string signer = "untouched", reason;
    EXPECT_EQ(Verify(Sign(c.signer, c.chain), c.trust, signer, reason), c.verifies)
        << c.name << ": " << reason;
    if (!c.verifies) {
      EXPECT_EQ(signer, "untouched") << c.name;
      EXPECT_NE(reason.find("not trusted"), std::string::npos) << c.name << ": " << reason;
    }
  }
}

TEST_F(Signature, TrustFileWithSeveralCertificatesTrustsEach) {
  const std::string both = dir_ / "both.pem";
  // The certificate that matters comes second, so a reader that stopped after the first one would
  // fail here.
  WriteWholeFile(both, ReadWholeFile(*keys / "other.pem") + ReadWholeFile(*keys / "root.pem"));
  std::string signer, reason;
  EXPECT_TRUE(Verify(Sign("signer", "inter.pem"), both, signer, reason)) << reason;
  // The openssl command's "TRUSTED CERTIFICATE" form is read as well.
  const std::string trusted = dir_ / "trusted.pem";
  ASSERT_EQ(Shell("openssl x509 -in " + *keys / "root.pem" + " -trustout -out " + trusted), 0);
  // Without this check the test could pass on an ordinary certificate file and prove nothing about
  // the other form.
  ASSERT_NE(ReadWholeFile(trusted).find("BEGIN TRUSTED CERTIFICATE"), std::string::npos);
  EXPECT_TRUE(Verify(Sign("signer", "inter.pem"), trusted, signer, reason)) << reason;
}

TEST_F(Signature, ChangedContentIsRefused) {
  const std::vector<unsigned char> block = Sign("signer", "inter.pem");
  // The block was made before this write, and Verify hashes the file after it. The length stays at
  // 100003 bytes, so the refusal can come only from the three changed bytes and not from a size.
  WriteWholeFile(content_, std::string(100000, 'p') + "END");
  std::string signer, reason;
  EXPECT_FALSE(Verify(block, *keys / "root.pem", signer, reason));
  EXPECT_NE(reason.find("does not match the package"), std::string::npos) << reason;
}

TEST_F(Signature, DamagedBlocksAndTrustFilesAreRefusedWithAReason) {
  std::vector<unsigned char> good = Sign("signer", "inter.pem");
  // Both subtractions below rely on this: the sizes are unsigned and would wrap. Once the trailer
  // is gone more than 10 bytes remain, so the index size - 10 is at least 1.
  ASSERT_GT(good.size(), kSignatureTrailerSize + 10);
  good.resize(good.size() - kSignatureTrailerSize);
  std::vector<unsigned char> flipped = good;
  flipped.at(flipped.size() - 10) ^= 0x01;  // inside the signature value
  // Half of the DER is left, while its outer length still promises the full size, so parsing has
  // to fail.
  std::vector<unsigned char> cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  std::vector<unsigned char> longer = good;
  // The structure itself is still complete and valid. A parser that stops at the encoded length
  // and ignores the rest would accept this block, so the leftover byte needs its own check.
  longer.push_back(0);
  const std::string empty = dir_ / "empty.pem";
  WriteWholeFile(empty, "");
  // Each row has one fault: the first three pair a damaged block with a good root, the last two an
  // intact block with an unusable trust file. The expected text is a fragment searched for in the
  // reason.
  const struct {
    const char* name;
    std::vector<unsigned char> block;
    std::string trust;
    const char* reason;
  } cases[] = {
      {"flipped signature byte", flipped, *keys / "root.pem", "not valid"},
      {"cut block", cut, *keys / "root.pem", "not a CMS structure"},
      {"a byte after the structure", longer, *keys / "root.pem", "bytes after"},
      {"no certificate in the trust file", good, empty, "no certificate"},
      {"missing trust file", good, dir_ / "missing.pem", "unreadable"},
  };
  for (const auto& c : cases) {
    std::string signer, reason;
    EXPECT_FALSE(Verify(c.block, c.trust, signer, reason)) << c.name;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
  }
}

TEST_F(Signature, AgreesWithTheOpensslCommandBothWays) {
  // Ours, checked by openssl.
  std::vector<unsigned char> block = Sign("signer", "inter.pem");
  // The openssl command expects bare DER, so the trailer has to go before the block is written
  // out.
  block.resize(block.size() - kSignatureTrailerSize);
  const std::string der = dir_ / "ours.der";
  WriteWholeFile(der, std::string(block.begin(), block.end()));
  // The block does not carry the content, which is why -content supplies it. With -binary the
  // bytes are not converted as text, and -purpose any lifts the command's default demand for an
  // e-mail signing certificate.
  EXPECT_EQ(Shell("openssl cms -verify -binary -inform DER -in " + der + " -content " + content_ +
                  " -CAfile " + *keys / "root.pem" + " -purpose any -out /dev/null"),
            0);
  // The same command with an unrelated root must fail; otherwise the success above would not show
  // that the chain was checked.
  EXPECT_NE(Shell("openssl cms -verify -binary -inform DER -in " + der + " -content " + content_ +
                  " -CAfile " + *keys / "other.pem" + " -purpose any -out /dev/null"),
            0);

  // openssl's, checked by ours.
  const std::string theirs = dir_ / "theirs.der";
  // Without -nodetach the command leaves the content out of its output, which matches the form of
  // our own blocks. The result has no trailer, so Verify takes it as it is.
  ASSERT_EQ(Shell("openssl cms -sign -binary -md sha256 -outform DER -in " + content_ +
                  " -signer " + *keys / "signer.pem" + " -inkey " + *keys / "signer.key" +
                  " -certfile " + *keys / "inter.pem" + " -out " + theirs),
            0);
  const std::string bytes = ReadWholeFile(theirs);
  std::string signer, reason;
  EXPECT_TRUE(Verify(std::vector<unsigned char>(bytes.begin(), bytes.end()), *keys / "root.pem",
                     signer, reason))
      << reason;
}

// What the openssl command prints for `option` of a certificate, after "=".
std::string OpensslField(const std::string& certificate, const std::string& option) {
  std::string text;
  if (FILE* out =
          popen(("openssl x509 -noout " + option + " -in '" + certificate + "'").c_str(), "r")) {
    char buffer[256];
    // The buffer is not null-terminated, so exactly the n bytes read are appended; a count of 0
    // means the end of the output or an error.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
    pclose(out);
  }
  const size_t eq = text.find('=');
  // For "serial=0A1B\n" the '=' is at 6 and the newline at 11, so 11 - 6 - 1 = 4 characters are
  // taken: "0A1B". Output without '=', such as none at all, gives an empty string. Without a
  // newline the count is huge and substr stops at the end of the text.
  return eq == std::string::npos ? std::string() : text.substr(eq + 1, text.find('\n') - eq - 1);
}

TEST_F(Signature, DescriptionNamesTheSignerAsTheOpensslCommandDoes) {
  std::vector<unsigned char> block = Sign("signer", "inter.pem");
  block.resize(block.size() - kSignatureTrailerSize);
  SignerDetails details;
  std::string reason;
  ASSERT_TRUE(DescribeSignatureBlock(block, details, reason)) << reason;
  EXPECT_EQ(details.subject, "CN=Release Signer,O=Maker");
  EXPECT_EQ(details.issuer, "CN=Test-Intermediate");
  const std::string signer = *keys / "signer.pem";
  EXPECT_EQ(details.serial, OpensslField(signer, "-serial"));
  EXPECT_EQ(details.fingerprint, OpensslField(signer, "-fingerprint -sha256"));
  // A SHA-256 digest has 32 bytes, each printed as two hex digits with a colon between neighbours:
  // 32 * 3 - 1 = 95 characters.
  EXPECT_EQ(details.fingerprint.size(), 32u * 3 - 1);
  // Signed just now, by this machine's clock.
  struct tm when {};
  ASSERT_NE(strptime(details.signingTime.c_str(), "%Y-%m-%dT%H:%M:%SZ", &when), nullptr)
      << details.signingTime;
  // The time ends in Z, so timegm is used to read it as UTC; mktime would shift it by the local
  // zone. Ten minutes either way leaves room for a slow run.
  EXPECT_LT(std::labs(static_cast<long>(timegm(&when) - time(nullptr))), 600L)
      << details.signingTime;

  // A block without signed attributes states no time (and is refused by the
  // check, not by the description).
  const std::string bare = dir_ / "bare.der";
  ASSERT_EQ(Shell("openssl cms -sign -binary -noattr -md sha256 -outform DER -in " + content_ +
                  " -signer " + signer + " -inkey " + *keys / "signer.key" + " -out " + bare),
            0);
  const std::string bytes = ReadWholeFile(bare);
  ASSERT_TRUE(DescribeSignatureBlock(std::vector<unsigned char>(bytes.begin(), bytes.end()),
                                     details, reason))
      << reason;
  // The same details object still held the first block's time, so an empty string also shows that
  // the call clears what it does not find.
  EXPECT_EQ(details.signingTime, "");
  EXPECT_EQ(details.serial, OpensslField(signer, "-serial"));
}

// Without a trust file, for a block made elsewhere: the policy and form rows
// of the table (those against the plain root) give the device's verdict and
// reason, and a block over other bytes is refused.
TEST_F(Signature, BlockCheckWithoutTrustAppliesThePolicy) {
  for (const qv::testing::SigningCase& c : qv::testing::SigningCases()) {
    // CheckSignatureBlock takes no anchors, so rows that vary the trust file have no meaning here.
    if (std::string(c.trust) != "root.pem") continue;
    SCOPED_TRACE(c.name);
    const std::string signedContent = dir_ / "signed";
    // Each row starts from a fresh copy, because the signature is appended to the file and would
    // otherwise land behind the one from the row before.
    WriteWholeFile(signedContent, ReadWholeFile(content_));
    ASSERT_TRUE(qv::testing::AppendOpensslSignature(signedContent, c));
    // Everything past the content's size is what the helper appended: the block and then its
    // trailer, which the next step cuts off.
    const std::string bytes = ReadWholeFile(signedContent).substr(ContentSize());
    std::vector<unsigned char> block(bytes.begin(), bytes.end() - kSignatureTrailerSize);
    const std::vector<unsigned char> digest = Digest();
    unsigned char d[kContentDigestSize];
    std::copy(digest.begin(), digest.end(), d);
    std::string signer = "untouched", reason;
    const bool ok = CheckSignatureBlock(block, d, signer, reason);
    // A row without a reason is one that the policy accepts.
    EXPECT_EQ(ok, c.reason == nullptr) << reason;
    if (c.reason != nullptr) {
      EXPECT_TRUE(qv::testing::ReasonMatches(c.reason, reason)) << reason;
      EXPECT_EQ(signer, "untouched");
    }
    if (ok) {
      // One flipped digest bit stands for a package with other bytes, with no need to rewrite the
      // file.
      d[0] ^= 1;
      EXPECT_FALSE(CheckSignatureBlock(block, d, signer, reason));
      EXPECT_EQ(reason, "the signature does not match the package's bytes");
    }
  }
}

TEST_F(Signature, BlockIsFoundOnlyWhereTheTrailerSaysItIs) {
  std::vector<unsigned char> block = Sign("signer", "");
  const std::string body = ReadWholeFile(content_);
  const std::string signedPackage = body + std::string(block.begin(), block.end());
  std::string badLength = signedPackage;
  // The length field follows the magic and ends the trailer, so its last byte is the last byte of
  // the file. The magic stays intact, which is what makes this a damaged block and not an absent
  // one.
  badLength[badLength.size() - 1] ^= 0x01;
  // The magic separates kAbsent from kDamaged. The junk is 14 bytes, longer than the 8 + 4 bytes
  // of a trailer, so it is turned down for its content and not for being too short. A length of 0
  // is damage too, since a trailer must have a block before it.
  const struct {
    const char* name;
    std::string bytes;
    SignatureBlockState state;
    size_t blockSize;
  } cases[] = {
      {"no bytes after the content", body, SignatureBlockState::kAbsent, 0},
      {"other bytes after the content", body + "trailing junk!", SignatureBlockState::kAbsent, 0},
      {"a block and its trailer", signedPackage, SignatureBlockState::kPresent,
       block.size() - kSignatureTrailerSize},
      {"a trailer whose length does not fit", badLength, SignatureBlockState::kDamaged, 0},
      {"a trailer alone, length 0", body + "QVUDSIG1" + std::string(4, '\0'),
       SignatureBlockState::kDamaged, 0},
  };
  for (const auto& c : cases) {
    const std::string path = dir_ / "package";
    WriteWholeFile(path, c.bytes);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The three starting bytes show that the vector is emptied when no block is returned.
    std::vector<unsigned char> found{1, 2, 3};
    std::string reason;
    EXPECT_EQ(ReadSignatureBlock(fd, body.size(), found, reason), c.state)
        << c.name << ": " << reason;
    EXPECT_EQ(found.size(), c.blockSize) << c.name;
    close(fd);
  }
}

TEST_F(Signature, SigningRefusesAKeyOfAnotherCertificateAndAShortFile) {
  std::vector<unsigned char> block;
  std::string reason;
  const int fd = open(content_.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(CreateSignatureBlock(fd, ContentSize(), *keys / "signer.pem", *keys / "stranger.key",
                                    "", block, reason));
  EXPECT_NE(reason.find("does not belong"), std::string::npos) << reason;
  // This asks for 100004 bytes of a 100003-byte file. Signing has to fail when the bytes run out;
  // a block over fewer bytes than asked for would hide a truncated package.
  EXPECT_FALSE(CreateSignatureBlock(fd, ContentSize() + 1, *keys / "signer.pem",
                                    *keys / "signer.key", "", block, reason));
  close(fd);
}

// A package signed by appending the block, read back by the reader.
class SignedPackage : public Signature {
 protected:
  void SetUp() override {
    Signature::SetUp();
    // GTEST_SKIP returns only from the base SetUp, so without this test the set-up would carry on
    // with keys that are not usable.
    if (IsSkipped()) return;
    package_ = dir_ / "ud-signed";
    std::vector<PackageEntry> entries(5);
    for (size_t i = 0; i < entries.size(); ++i)
      entries[i].bytes = "entry " + std::to_string(i) + "\n";
    std::string error;
    ASSERT_TRUE(WritePackageFile(package_, PackageHeaderFields{}, entries, error)) << error;
    // The unsigned bytes are kept so that every signature can be appended to the same body.
    body_ = ReadWholeFile(package_);
  }

  void AppendSignature(const std::string& signer, const std::string& chain) {
    // Sign and Digest work on content_, so it is pointed at a copy of the unsigned body. The
    // package is then rebuilt from body_ and the new block, so a second call replaces the earlier
    // signature and does not stack another behind it.
    content_ = dir_ / "body";
    WriteWholeFile(content_, body_);
    const std::vector<unsigned char> block = Sign(signer, chain);
    WriteWholeFile(package_, body_ + std::string(block.begin(), block.end()));
  }

  std::string package_;
  std::string body_;
};

TEST_F(SignedPackage, ReaderChecksTheSignatureOverWhatItVerified) {
  AppendSignature("signer", "inter.pem");
  UpgradeFile reader(package_);
  // This has to come before ParseFile for the signature check to succeed; a reader parsed without
  // it is refused in the next test.
  reader.EnableStrongDigests();
  ASSERT_TRUE(reader.ParseFile()) << reader.ErrorMessage();
  std::string signer;
  ASSERT_TRUE(reader.VerifySignature(ReadWholeFile(*keys / "root.pem"), "root.pem", signer))
      << reader.ErrorMessage();
  EXPECT_EQ(signer, "CN=Release Signer,O=Maker");
  ASSERT_TRUE(reader.ExtractFile(3, dir_ / "three")) << reader.ErrorMessage();
  EXPECT_EQ(ReadWholeFile(dir_ / "three"), "entry 3\n");

  // The same bytes under another signer's block.
  AppendSignature("stranger", "");
  // A new reader is needed, since the first one parsed the package with the other block. The
  // entries are the same, so parsing succeeds and only the trust check can fail.
  UpgradeFile untrusted(package_);
  untrusted.EnableStrongDigests();
  ASSERT_TRUE(untrusted.ParseFile());
  EXPECT_FALSE(untrusted.VerifySignature(ReadWholeFile(*keys / "root.pem"), "root.pem", signer));
  EXPECT_NE(untrusted.ErrorMessage().find("not trusted"), std::string::npos)
      << untrusted.ErrorMessage();
}

TEST_F(SignedPackage, SignatureNeedsAVerifiedPackageAndItsContentDigest) {
  UpgradeFile unsignedPackage(package_);
  unsignedPackage.EnableStrongDigests();
  ASSERT_TRUE(unsignedPackage.ParseFile());
  std::string signer = "untouched";
  EXPECT_FALSE(
      unsignedPackage.VerifySignature(ReadWholeFile(*keys / "root.pem"), "root.pem", signer));
  EXPECT_EQ(unsignedPackage.ErrorMessage(), "no signature block");

  AppendSignature("signer", "inter.pem");
  // Parsing succeeds without the strong digests, but the signature check then has no content
  // digest to work with and must refuse, even though the block itself is good.
  UpgradeFile plain(package_);
  ASSERT_TRUE(plain.ParseFile());
  EXPECT_FALSE(plain.VerifySignature(ReadWholeFile(*keys / "root.pem"), "root.pem", signer));
  UpgradeFile notParsed(package_);
  EXPECT_FALSE(notParsed.VerifySignature(ReadWholeFile(*keys / "root.pem"), "root.pem", signer));
  // The value has passed through three refusals by now: no block, no content digest and no parse.
  EXPECT_EQ(signer, "untouched");
}

TEST_F(SignedPackage, EntryChangedAfterTheSignatureCheckIsNotExtracted) {
  AppendSignature("signer", "inter.pem");
  UpgradeFile reader(package_);
  reader.EnableStrongDigests();
  ASSERT_TRUE(reader.ParseFile());
  std::string signer;
  ASSERT_TRUE(reader.VerifySignature(ReadWholeFile(*keys / "root.pem"), "root.pem", signer))
      << reader.ErrorMessage();
  std::string changed = ReadWholeFile(package_);
  // "entry 3" has its digit at offset 6. Changing one character for another keeps sizes and
  // offsets as they were, so only a digest can notice.
  changed[changed.find("entry 3") + 6] = '9';
  {
    // In place, into the file the reader holds open.
    const int fd = open(package_.c_str(), O_WRONLY | O_CLOEXEC);
    // Writing into the existing file keeps its inode, so the descriptor the reader holds sees the
    // new bytes. A file renamed over the path would leave the reader on the old ones and test
    // nothing.
    ASSERT_EQ(pwrite(fd, changed.data(), changed.size(), 0), static_cast<ssize_t>(changed.size()));
    close(fd);
  }
  EXPECT_FALSE(reader.ExtractFile(3, dir_ / "three"));
  EXPECT_NE(reader.ErrorMessage().find("changed after verification"), std::string::npos);
  // The refusal must also leave no output behind, or a later step could pick up the changed entry.
  EXPECT_FALSE(qv::testing::PathExists(dir_ / "three"));
}

}  // namespace
}  // namespace qv::upgradeFile
