// The four-part version parser and the branch test over arbitrary texts.
// Input: the version to test, a line feed, the branch's first release (the
// whole input is the version, tested against "1.9.5.0", when there is no
// line feed).
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "utils/version.h"

using qv::upgrader::utils::IsUpgradeInMajorBranch;
using qv::upgrader::utils::Parse4PartVersion;

namespace {

// What the text must look like for a parse to succeed: an optional v or V,
// then four digit runs with single dots between them, each run's value (as a
// digit string without leading zeros) no longer than INT32_MAX.
bool Acceptable(const std::string& text, int64_t* values) {
  size_t pos = (!text.empty() && (text[0] == 'v' || text[0] == 'V')) ? 1 : 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && (pos >= text.size() || text[pos++] != '.')) return false;
    const size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return false;
    std::string digits = text.substr(start, pos - start);
    digits.erase(0, digits.find_first_not_of('0'));
    if (digits.size() > 10 || (digits.size() == 10 && digits > "2147483647")) return false;
    values[i] = digits.empty() ? 0 : std::stoll(digits);
  }
  return true;
}

void CheckParse(const std::string& text) {
  int32_t parsed[4] = {-7, -7, -7, -7};
  int64_t expected[4] = {0, 0, 0, 0};
  const bool ok = Parse4PartVersion(text, parsed);
  QV_FUZZ_CHECK(ok == Acceptable(text, expected));
  if (!ok) return;
  for (int i = 0; i < 4; ++i) QV_FUZZ_CHECK(parsed[i] == expected[i]);
  // Written back in plain form, the components read the same again.
  const std::string plain = std::to_string(parsed[0]) + "." + std::to_string(parsed[1]) + "." +
                            std::to_string(parsed[2]) + "." + std::to_string(parsed[3]);
  int32_t again[4] = {0, 0, 0, 0};
  QV_FUZZ_CHECK(Parse4PartVersion(plain, again));
  for (int i = 0; i < 4; ++i) QV_FUZZ_CHECK(again[i] == parsed[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t lf = input.find('\n');
  const std::string version = input.substr(0, lf);
  const std::string branch = lf == std::string::npos ? "1.9.5.0" : input.substr(lf + 1);
  CheckParse(version);
  CheckParse(branch);

  int32_t v[4] = {0, 0, 0, 0};
  int32_t b[4] = {0, 0, 0, 0};
  const bool both = Parse4PartVersion(version, v) && Parse4PartVersion(branch, b);
  bool inBranch = false;
  bool untouched = true;
  const bool ok = IsUpgradeInMajorBranch(version, branch, untouched);
  QV_FUZZ_CHECK(ok == both);
  if (!ok) {
    QV_FUZZ_CHECK(untouched);  // left as the caller set it
    return 0;
  }
  QV_FUZZ_CHECK(IsUpgradeInMajorBranch(version, branch, inBranch));
  QV_FUZZ_CHECK(inBranch ==
                (v[0] == b[0] && v[1] == b[1] && (v[2] > b[2] || (v[2] == b[2] && v[3] >= b[3]))));
  // Every release is in the branch that starts at it.
  bool self = false;
  QV_FUZZ_CHECK(IsUpgradeInMajorBranch(version, version, self) && self);
  return 0;
}
