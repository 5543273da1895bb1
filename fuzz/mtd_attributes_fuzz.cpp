// The MTD identity check's reading of sysfs attributes: the value taken from
// one read of an attribute file, and the size attribute's number.
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "utils/file_helpers.h"
#include "utils/flash.h"

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The size as a digit string: blanks skipped, the run of digits, leading
// zeros dropped; more than 32 bits saturate.
uint32_t ExpectedSize(const std::string& value) {
  size_t pos = 0;
  while (pos < value.size() && IsBlank(value[pos])) ++pos;
  const size_t start = pos;
  while (pos < value.size() && value[pos] >= '0' && value[pos] <= '9') ++pos;
  std::string digits = value.substr(start, pos - start);
  digits.erase(0, digits.find_first_not_of('0'));
  if (digits.empty()) return 0;
  if (digits.size() > 10 || (digits.size() == 10 && digits > "4294967295")) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(std::stoull(digits));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One read of an attribute gives at most 128 bytes.
  const size_t count = size < 128 ? size : 128;
  const char* bytes = reinterpret_cast<const char*>(data);
  const std::string value = qv::upgrader::utils::SysfsValueFromBytes(bytes, count);

  const std::string raw(bytes, count);
  std::string expected = raw.substr(0, raw.find('\0'));
  expected = expected.substr(0, expected.find('\n'));
  QV_FUZZ_CHECK(value == expected);

  QV_FUZZ_CHECK(qv::upgrader::utils::ParseSysfsSize(value) == ExpectedSize(value));
  // The whole input as a size text too (longer than one read could give).
  const std::string whole(bytes, size);
  QV_FUZZ_CHECK(qv::upgrader::utils::ParseSysfsSize(whole) == ExpectedSize(whole));
  return 0;
}
