/*
 * Turns release texts into four integers and compares them numerically. Both comparisons parse
 * into local arrays first and write their result only once both texts have parsed, which keeps the
 * caller's output untouched on failure. The parser itself writes straight into the caller's array.
 */
#include "utils/version.h"

#include <limits>

namespace qv::upgrader::utils {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the run of digits at `pos` into `out`. Fails, storing nothing, when
// the value does not fit a signed 32-bit integer.
bool ReadNumber(const std::string& text, size_t& pos, int32_t& out) {
  int64_t value = 0;
  bool overflow = false;
  while (pos < text.size() && IsDigit(text[pos])) {
    // Stopping at the first excess keeps the 64-bit accumulator itself from overflowing on a very
    // long digit run.
    if (!overflow) {
      value = value * 10 + (text[pos] - '0');
      if (value > std::numeric_limits<int32_t>::max()) overflow = true;
    }
    ++pos;
  }
  if (overflow) return false;
  out = static_cast<int32_t>(value);
  return true;
}

}  // namespace

bool Parse4PartVersion(const std::string& text, int32_t* version) {
  size_t pos = 0;
  if (pos < text.size() && (text[pos] == 'v' || text[pos] == 'V')) ++pos;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    // ReadNumber would accept an empty run as 0, so "1..5.0" has to be rejected here.
    if (pos >= text.size() || !IsDigit(text[pos])) return false;
    if (!ReadNumber(text, pos, version[i])) return false;
  }
  return true;
}

bool IsUpgradeInMajorBranch(const std::string& version, const std::string& branchStart,
                            bool& inBranch) {
  int32_t start[4] = {0, 0, 0, 0};
  int32_t tested[4] = {0, 0, 0, 0};
  if (!Parse4PartVersion(branchStart, start)) return false;
  if (!Parse4PartVersion(version, tested)) return false;
  inBranch = tested[0] == start[0] && tested[1] == start[1] &&
             (tested[2] > start[2] || (tested[2] == start[2] && tested[3] >= start[3]));
  return true;
}

bool Compare4PartVersions(const std::string& a, const std::string& b, int& order) {
  int32_t left[4] = {0, 0, 0, 0};
  int32_t right[4] = {0, 0, 0, 0};
  if (!Parse4PartVersion(a, left) || !Parse4PartVersion(b, right)) return false;
  order = 0;
  for (int i = 0; i < 4 && order == 0; ++i)
    order = left[i] < right[i] ? -1 : left[i] > right[i] ? 1 : 0;
  return true;
}

}  // namespace qv::upgrader::utils
