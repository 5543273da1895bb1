/*
 * Turns a raw package header into fields: length and identity decide whether anything is decoded,
 * and the MD5 comparison at the end decides whether the decoded values count as valid.
 */
#include "upgrade_file/upgrade_file_information.h"

#include <cstring>

#include "upgrade_file/layout.h"
#include "upgrade_file/md5.h"
#include "utils/upgrade_log.h"

namespace qv::upgradeFile {

namespace pkg = layout::package;
using qv::upgrader::utils::LogToUpgradeLog;

unsigned int UpgradeFileInformation::HeaderSize() const { return layout::kHeaderSize; }

bool UpgradeFileInformation::ParseHeader(unsigned char const* data, unsigned int length) {
  // The field readers below take no length, so this must come before even the identity comparison.
  if (length < layout::kHeaderSize) {
    errorMessage = "Buffer is smaller than header size";
    return false;
  }
  if (!layout::FieldEquals(data, pkg::kIdentity, pkg::kIdentityBytes)) {
    errorMessage = "Header identity failed";
    return false;
  }
  version = static_cast<uint16_t>(layout::ReadBigEndian(data, pkg::kVersion));
  upgradeName = layout::ReadTextField(data, pkg::kUpgradeName);
  releaseName = layout::ReadTextField(data, pkg::kReleaseName);
  fileDate = layout::ReadTextField(data, pkg::kFileDate);
  upgradeId = layout::ReadBigEndian(data, pkg::kUpgradeId);
  extraText1 = layout::ReadTextField(data, pkg::kExtraText1);
  extraText2 = layout::ReadTextField(data, pkg::kExtraText2);

  // Logged before the digest check so that a damaged header still shows
  // what it claims to be.
  LogToUpgradeLog("Version " + std::to_string(version));
  LogToUpgradeLog("Upgrade Name: " + upgradeName);
  LogToUpgradeLog("Release Name: " + releaseName);
  LogToUpgradeLog("File Date: " + fileDate);
  LogToUpgradeLog("Upgrade ID: " + std::to_string(upgradeId));

  extraWord = layout::ReadBigEndian(data, pkg::kExtraWord);
  // Counts entry bytes without their headers: for entries of 100 and 50 bytes it is 150, and
  // ParseEntries stops at position 3 * 128 + 150 = 534.
  fileSize = layout::ReadBigEndian(data, pkg::kFileSize);
  std::memcpy(headerMd5, data + pkg::kDigest.offset, sizeof headerMd5);

  unsigned char computed[layout::kDigestSize];
  // A failed computation is reported like a mismatch, and the short circuit keeps memcmp from
  // reading an unfilled `computed`.
  if (!ComputeMd5(data, pkg::kDigestCoverage, computed) ||
      std::memcmp(computed, headerMd5, sizeof headerMd5) != 0) {
    errorMessage = "Header MD5 check failed";
    return false;
  }
  valid = true;
  return true;
}

}  // namespace qv::upgradeFile
