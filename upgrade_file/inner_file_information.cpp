/*
 * Decodes one entry's header record and keeps its stored digest, which ValidateMD5Hash compares
 * later, once the caller has hashed the entry.
 */
#include "upgrade_file/inner_file_information.h"

#include <cstring>

#include "upgrade_file/layout.h"

namespace qv::upgradeFile {

namespace in = layout::inner;

bool InnerFileInformation::ParseHeader(unsigned char const* data, unsigned int length) {
  if (length < layout::kHeaderSize) {
    errorMessage = "Buffer is smaller than header size";
    return false;
  }
  // Must stay ahead of the assignments below: a rejected header may change only errorMessage.
  if (!layout::FieldEquals(data, in::kIdentity, in::kIdentityBytes)) {
    errorMessage = "Internal file header identity failed";
    return false;
  }
  entryWord1 = layout::ReadBigEndian(data, in::kEntryWord1);
  entryWord2 = layout::ReadBigEndian(data, in::kEntryWord2);
  fileSize = layout::ReadBigEndian(data, in::kFileSize);
  entryText = layout::ReadRawField(data, in::kEntryText);
  std::memcpy(md5, data + in::kDigest.offset, sizeof md5);
  return true;
}

bool InnerFileInformation::ValidateMD5Hash(unsigned char* digest, unsigned int length) const {
  // Keeps memcmp from reading past the end of a short digest.
  if (length < layout::kDigestSize) return false;
  return std::memcmp(digest, md5, sizeof md5) == 0;
}

}  // namespace qv::upgradeFile
