// The inner-file header record over arbitrary bytes: identity verdict,
// decoded fields and the digest comparison.
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "upgrade_file/inner_file.h"

using qv::fuzz::BigEndian32;
using qv::upgradeFile::InnerFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InnerFile entry;
  const bool parsed = entry.ParseHeader(data, static_cast<unsigned int>(size));
  const auto& record = entry.Information();

  static const uint8_t kIdentity[4] = {0xF1, 0xE2, 0xD3, 0xC4};
  const bool longEnough = size >= 128;
  QV_FUZZ_CHECK(parsed == (longEnough && std::memcmp(data, kIdentity, 4) == 0));
  if (!parsed) {
    QV_FUZZ_CHECK(entry.FileSize() == 0 && record.EntryText().empty());
    QV_FUZZ_CHECK(record.ErrorMessage() == (longEnough ? "Internal file header identity failed"
                                                       : "Buffer is smaller than header size"));
    return 0;
  }
  QV_FUZZ_CHECK(record.EntryWord1() == BigEndian32(data + 4));
  QV_FUZZ_CHECK(record.EntryWord2() == BigEndian32(data + 8));
  QV_FUZZ_CHECK(entry.FileSize() == BigEndian32(data + 12));
  // 32 bytes verbatim, NUL bytes included.
  QV_FUZZ_CHECK(record.EntryText() == std::string(reinterpret_cast<const char*>(data + 16), 32));

  // The stored digest matches itself, and only with all 16 bytes.
  unsigned char digest[16];
  std::memcpy(digest, data + 112, 16);
  QV_FUZZ_CHECK(entry.ValidateMD5Hash(digest, 16));
  QV_FUZZ_CHECK(!entry.ValidateMD5Hash(digest, 15));
  digest[size % 16] ^= 0x01;
  QV_FUZZ_CHECK(!entry.ValidateMD5Hash(digest, 16));
  return 0;
}
