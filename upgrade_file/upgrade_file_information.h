#pragma once
// The package header record: decodes the first 128 bytes of a package,
// writes its fields to the upgrade log and checks its MD5 digest.
#include <cstdint>
#include <string>

namespace qv::upgradeFile {

class UpgradeFileInformation {
 public:
  UpgradeFileInformation() = default;

  // Decodes and verifies a package header held in memory; `length` is the
  // number of valid bytes at `data`. Checks, in order: at least 128 bytes,
  // the identity, then (after logging Version, Upgrade Name, Release Name,
  // File Date and Upgrade ID to the upgrade log) the digest over bytes 0 to
  // 111. Returns true and sets Valid() when all pass. On failure the reason
  // is in ErrorMessage(); a length or identity failure changes no field, a
  // digest failure leaves the decoded fields in place.
  [[nodiscard]] bool ParseHeader(unsigned char const* data, unsigned int length);

  // 128, whether or not a header was parsed.
  unsigned int HeaderSize() const;
  // Sum of the entry sizes that the header declares.
  uint32_t FileSize() const { return fileSize; }

  bool Valid() const { return valid; }
  uint16_t Version() const { return version; }
  const std::string& UpgradeName() const { return upgradeName; }
  const std::string& ReleaseName() const { return releaseName; }
  const std::string& FileDate() const { return fileDate; }
  uint32_t UpgradeId() const { return upgradeId; }
  const std::string& ExtraText1() const { return extraText1; }
  const std::string& ExtraText2() const { return extraText2; }
  uint32_t ExtraWord() const { return extraWord; }
  // The 16 digest bytes as stored in the header.
  const unsigned char* HeaderMd5() const { return headerMd5; }
  // Why the last parse failed (empty before any failure). The reader reports
  // its own summary; package tools show this as the detail.
  const std::string& ErrorMessage() const { return errorMessage; }

 private:
  bool valid = false;
  uint16_t version = 0;
  std::string upgradeName;
  std::string releaseName;
  std::string fileDate;
  uint32_t upgradeId = 0;
  std::string extraText1;
  std::string extraText2;
  uint32_t extraWord = 0;
  uint32_t fileSize = 0;
  unsigned char headerMd5[16] = {};
  std::string errorMessage;
};

}  // namespace qv::upgradeFile
