// Writes the seed corpora of the fuzz targets: `fuzz_seeds DIR` fills
// DIR/NAME/ for every target. Packages and their headers come from the
// package writer the tools use, subjects from OpenSSL's encoder; the text
// inputs are the cases the line, version and time formats turn on.
#include <sys/stat.h>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "upgrade_file/package_writer.h"
#include "utils/openssl_owner.h"

using qv::upgradeFile::BuildPackage;
using qv::upgradeFile::PackageEntry;
using qv::upgradeFile::PackageHeaderFields;
using qv::upgrader::utils::FreeOpenSslMemory;
using qv::upgrader::utils::Owner;

namespace {

// Set once by main before any seeds function runs, because Put builds its paths from it. The three
// seeds functions share nothing but this and gOk, so they can run in any order.
std::string gRoot;
// Only ever goes from true to false: a failed seed is noted here and the rest are still attempted,
// and main turns the flag into the exit status.
bool gOk = true;

// Makes the target's directory on first use. EEXIST counts as success because a target gets many
// seeds and a second run finds the directories in place; files of the same name are overwritten.
void Put(const std::string& target, const std::string& name, const std::string& bytes) {
  const std::string dir = gRoot + "/" + target;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "fuzz_seeds: cannot make %s: %s\n", dir.c_str(), std::strerror(errno));
    gOk = false;
    return;
  }
  const std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  // The result of fclose counts too: buffered bytes may reach the disk only then, so a full disk
  // can first show up there.
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
      std::fclose(f) != 0) {
    std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", path.c_str());
    gOk = false;
  }
}

PackageEntry Entry(const std::string& text, const std::string& bytes, uint32_t word1 = 0) {
  PackageEntry e;
  e.fields.entryText = text;
  e.fields.entryWord1 = word1;
  e.bytes = bytes;
  return e;
}

std::string Package(const PackageHeaderFields& header, const std::vector<PackageEntry>& entries) {
  std::string package, error;
  if (!BuildPackage(header, entries, package, error)) {
    std::fprintf(stderr, "fuzz_seeds: %s\n", error.c_str());
    gOk = false;
  }
  return package;
}

void PackageSeeds() {
  PackageHeaderFields h;
  h.version = 3;
  h.upgradeName = "router upgrade";
  h.releaseName = "1.9.6.0";
  h.fileDate = "20240305";
  h.upgradeId = 0xA1B2C3D4;

  struct Seed {
    std::string name;
    std::string bytes;
  };
  std::vector<Seed> seeds;
  seeds.push_back({"one-empty-entry", Package(h, {Entry("", "")})});
  seeds.push_back({"two-entries", Package(h, {Entry("a", std::string(10, 'a')),
                                              Entry("b", std::string(20, 'b'))})});
  // The layout the device unpacks: the validator and its database are
  // entries 3 and 4.
  seeds.push_back(
      {"five-entries", Package(h, {Entry("kernel", "k"), Entry("rootfs", "r"), Entry("boot", "b"),
                                   Entry("fs-validator", "#!/bin/sh\nexit 0\n", 7),
                                   Entry("filesystem.db", "db\n")})});
  // An entry a little over one read chunk.
  seeds.push_back({"chunked-entry", Package(h, {Entry("big", std::string(1100, 'x'))})});
  PackageHeaderFields odd = h;
  // The count of 22 takes in the 21 characters written and the literal's terminating zero, so this
  // name ends in a NUL byte.
  odd.upgradeName = std::string("quote\" back\\slash \x01\x7f\xff", 22);
  odd.releaseName = std::string(16, 'R');
  // The explicit length keeps the leading NUL; built from the bare literal, the string would be
  // empty.
  odd.fileDate = std::string("\0abc", 4);
  odd.extraText1 = "extra-1";
  odd.extraText2 = "12345678";
  odd.extraWord = 0xFFFFFFFF;
  seeds.push_back({"odd-texts", Package(odd, {Entry(std::string("t\0\"\\\n", 5), "e")})});

  const std::string& two = seeds[1].bytes;
  // Sizes that do not add up to the header's: the header says 25, not 30.
  std::string mismatch = two;
  PackageHeaderFields fixed = h;
  {
    std::string rebuilt, error;
    unsigned char header[128];
    // Swaps the first 128 bytes for a header with the same fields but a different size. The length
    // of the package and everything after its header stay as they were.
    if (qv::upgradeFile::EncodePackageHeader(fixed, 25, header, error)) {
      mismatch.replace(0, 128, reinterpret_cast<const char*>(header), 128);
    } else {
      gOk = false;
    }
  }
  seeds.push_back({"sizes-disagree", mismatch});
  seeds.push_back({"cut-inside-entry", two.substr(0, two.size() - 5)});
  seeds.push_back({"trailing-bytes", two + "trailing"});

  for (const Seed& s : seeds) {
    Put("package", s.name, s.bytes);
    Put("udpack_json", s.name, s.bytes);
    // The header targets take a bare 128-byte block: bytes 0 to 127 are the package's header, 128
    // to 255 that of its first entry. The size tests keep out shorter slices, which the "short"
    // seeds below supply at 127 bytes.
    if (s.bytes.size() >= 128) Put("package_header", s.name, s.bytes.substr(0, 128));
    if (s.bytes.size() >= 256) Put("inner_header", s.name, s.bytes.substr(128, 128));
  }
  Put("package_header", "short", seeds[0].bytes.substr(0, 127));
  Put("inner_header", "short", seeds[0].bytes.substr(128, 127));
}

void NameSeeds() {
  struct Subject {
    const char* name;
    std::vector<std::pair<const char*, const char*>> fields;
    bool sameRdn;  // the second field joins the first one's RDN
  };
  // In OpenSSL's one-line form a slash separates fields, so the last subject reads
  // /OU=x/CN=wrong/CN=right and a plain search for "/CN=" meets the wrong value first.
  const std::vector<Subject> subjects = {
      {"plain", {{"C", "DE"}, {"O", "Example"}, {"CN", "router-1"}}, false},
      {"slash-in-cn", {{"O", "Example"}, {"CN", "gw/primary"}}, false},
      {"multi-valued", {{"CN", "a+b"}, {"OU", "unit"}}, true},
      {"no-cn", {{"O", "Example"}, {"OU", "CN=fake"}}, false},
      {"escaped-cn-in-ou", {{"OU", "x/CN=wrong"}, {"CN", "right"}}, false},
  };
  for (const Subject& s : subjects) {
    Owner<X509_NAME_free> name(X509_NAME_new());
    int set = -1;
    for (const auto& field : s.fields) {
      const int at = (s.sameRdn && set >= 0) ? 0 : -1;
      if (!name || X509_NAME_add_entry_by_txt(name.get(), field.first, MBSTRING_ASC,
                                              reinterpret_cast<const unsigned char*>(field.second),
                                              -1, at, (s.sameRdn && set >= 0) ? -1 : 0) != 1) {
        gOk = false;
      }
      set = 0;
    }
    // Must start as null: i2d_X509_NAME then allocates the buffer itself, where a non-null pointer
    // would be written through. The owner takes the buffer before the length is checked, so the
    // early continue frees it as well.
    unsigned char* derRaw = nullptr;
    const int length = i2d_X509_NAME(name.get(), &derRaw);
    const Owner<FreeOpenSslMemory, unsigned char> der(derRaw);
    if (length <= 0) {
      gOk = false;
      continue;
    }
    Put("common_name", s.name,
        std::string(reinterpret_cast<char*>(der.get()), static_cast<size_t>(length)));
  }
  Put("common_name", "raw-text", "router-2/secondary");
}

void TextSeeds() {
  Put("version", "plain", "1.9.5.0");
  Put("version", "against-branch", "v1.9.6.0\n1.9.5.0");
  Put("version", "leading-zeros", "01.009.5.00\n1.9.5.0");
  Put("version", "three-parts", "1.9.5\n1.9.5.0");
  // 2147483648 is one more than an int32_t holds and is refused; 2147483647 on the second line is
  // the largest part accepted.
  Put("version", "too-large", "1.9.5.2147483648\n2147483647.0.0.0");
  Put("version", "suffix", "1.9.5.0-rc2\nV1.9.4.99");

  Put("line_readers", "mixed-ends", "ab\r\ncd\n\ref");
  Put("line_readers", "empty-lines", "\n\nx");
  // The 18 bytes are counted by hand, since the text has NULs at its start, inside a line and
  // right after the line feed; change the count along with the text.
  Put("line_readers", "nul-bytes", std::string("\0\0line\0inner\n\0tail", 18));

  Put("version_file", "first-line", "1.9.5.0\n");
  Put("version_file", "second-line", "1.9.4.9\n1.9.6.0\n");
  Put("version_file", "stops-at-empty", "\n1.9.6.0\n");
  Put("version_file", "not-a-version", "release 1.9\r\n1.9.5.1");
  // Neither line matches: the second part has to be 9, however high or low the rest is.
  Put("version_file", "other-branch", "1.10.0.0\n1.8.8.9\n");

  Put("mtd_attributes", "label", "boot\n");
  Put("mtd_attributes", "size", "  1048576\n");
  Put("mtd_attributes", "size-past-32-bits", "99999999999\n");
  Put("mtd_attributes", "nul-inside", std::string("nand\0junk\n", 10));

  // First byte: 0 UTCTime, 1 GeneralizedTime, 2 another type.
  Put("asn1_time", "utc-2049", std::string("\0", 1) + "491231235959Z");
  // Two-digit years turn at 50: 50 means 1950, while 49 in the seed above means 2049.
  Put("asn1_time", "utc-1950", std::string("\0", 1) + "500101000000Z");
  // Eleven characters, the shortest UTCTime the converter takes; the Z stands where seconds would,
  // so they count as 0.
  Put("asn1_time", "utc-no-seconds", std::string("\0", 1) + "2403051407Z");
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows it,
  // here the year.
  Put("asn1_time", "generalized-fraction",
      "\x01"
      "20300101120000.5Z");
  // The offset is subtracted: 12:00 at +0130 is 10:30 UTC. In the next seed 12:00 at -0800 becomes
  // 20:00 UTC.
  Put("asn1_time", "generalized-offset",
      "\x01"
      "20300101120000+0130");
  Put("asn1_time", "other-type",
      "\x02"
      "20300101120000-0800");
}

}  // namespace

int main(int argc, char** argv) {
  // A lone --help prints to stdout and exits with 0; a wrong number of arguments prints to stderr
  // and exits with 2.
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(argc == 2 ? stdout : stderr,
                 "usage: fuzz_seeds DIR\n"
                 "Writes the seed corpus of every fuzz target into DIR/NAME/.\n");
    return argc == 2 ? 0 : 2;
  }
  gRoot = argv[1];
  // Makes only the last component of the path, so the parent directory has to exist already.
  if (::mkdir(gRoot.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "fuzz_seeds: cannot make %s: %s\n", gRoot.c_str(), std::strerror(errno));
    return 1;
  }
  PackageSeeds();
  NameSeeds();
  TextSeeds();
  return gOk ? 0 : 1;
}
