// The package header record over arbitrary bytes: the verdict and every
// decoded field are checked against the layout.
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "upgrade_file/upgrade_file_information.h"

using qv::fuzz::BigEndian32;
using qv::upgradeFile::UpgradeFileInformation;

namespace {

const uint8_t kIdentity[6] = {0x55, 0xDE, 0xAD, 0xBE, 0xEF, 0x55};

// A text field: its bytes up to the first NUL, or all of them.
std::string TextField(const uint8_t* data, size_t offset, size_t width) {
  const char* field = reinterpret_cast<const char*>(data + offset);
  return std::string(field, strnlen(field, width));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UpgradeFileInformation record;
  const bool parsed = record.ParseHeader(data, static_cast<unsigned int>(size));
  QV_FUZZ_CHECK(record.HeaderSize() == 128);

  const bool longEnough = size >= 128;
  const bool identity = longEnough && std::memcmp(data, kIdentity, sizeof kIdentity) == 0;
  const bool digest = identity && qv::fuzz::Md5({{data, 112}}) ==
                                      std::string(reinterpret_cast<const char*>(data + 112), 16);
  QV_FUZZ_CHECK(parsed == digest);
  QV_FUZZ_CHECK(record.Valid() == parsed);
  QV_FUZZ_CHECK(parsed == record.ErrorMessage().empty());

  if (!identity) {
    // Nothing of a header that fails the length or identity check is kept.
    const UpgradeFileInformation fresh;
    QV_FUZZ_CHECK(record.Version() == 0 && record.UpgradeName().empty() && record.FileSize() == 0 &&
                  record.UpgradeId() == 0 && record.ExtraWord() == 0);
    QV_FUZZ_CHECK(std::memcmp(record.HeaderMd5(), fresh.HeaderMd5(), 16) == 0);
    QV_FUZZ_CHECK(record.ErrorMessage() ==
                  (longEnough ? "Header identity failed" : "Buffer is smaller than header size"));
    return 0;
  }
  // A header that passed the identity has its fields decoded, digest or not.
  QV_FUZZ_CHECK(record.Version() == ((data[6] << 8) | data[7]));
  QV_FUZZ_CHECK(record.UpgradeName() == TextField(data, 8, 32));
  QV_FUZZ_CHECK(record.ReleaseName() == TextField(data, 40, 16));
  QV_FUZZ_CHECK(record.FileDate() == TextField(data, 56, 8));
  QV_FUZZ_CHECK(record.UpgradeId() == BigEndian32(data + 64));
  QV_FUZZ_CHECK(record.ExtraText1() == TextField(data, 68, 8));
  QV_FUZZ_CHECK(record.ExtraText2() == TextField(data, 76, 8));
  QV_FUZZ_CHECK(record.ExtraWord() == BigEndian32(data + 84));
  QV_FUZZ_CHECK(record.FileSize() == BigEndian32(data + 88));
  QV_FUZZ_CHECK(std::memcmp(record.HeaderMd5(), data + 112, 16) == 0);
  if (!parsed) QV_FUZZ_CHECK(record.ErrorMessage() == "Header MD5 check failed");
  return 0;
}
