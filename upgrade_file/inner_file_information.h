#pragma once
// The inner-file header record: decodes the 128-byte header in front of one
// entry. Its digest covers the entry's bytes too, so the caller computes it
// while reading them and hands the result to ValidateMD5Hash.
#include <cstdint>
#include <string>

namespace qv::upgradeFile {

class InnerFileInformation {
 public:
  InnerFileInformation() = default;

  // Decodes an inner-file header; `length` is the number of valid bytes at
  // `data`. Checks the length (at least 128) and the identity, not the
  // digest. Returns true when both pass; on failure the reason is in
  // ErrorMessage() and no field changes. Logs nothing.
  [[nodiscard]] bool ParseHeader(unsigned char const* data, unsigned int length);

  // True when `length` is at least 16 and the first 16 bytes of `digest`
  // equal the stored digest.
  [[nodiscard]] bool ValidateMD5Hash(unsigned char* digest, unsigned int length) const;

  // Number of entry bytes that follow the header.
  uint32_t FileSize() const { return fileSize; }

  uint32_t EntryWord1() const { return entryWord1; }
  uint32_t EntryWord2() const { return entryWord2; }
  // Always the field's 32 bytes, NUL bytes included (once parsed).
  const std::string& EntryText() const { return entryText; }
  const unsigned char* Md5() const { return md5; }
  // Why the last parse failed (empty before any failure).
  const std::string& ErrorMessage() const { return errorMessage; }

 private:
  uint32_t entryWord1 = 0;
  uint32_t entryWord2 = 0;
  uint32_t fileSize = 0;
  std::string entryText;
  unsigned char md5[16] = {};
  std::string errorMessage;
};

}  // namespace qv::upgradeFile
