#pragma once
// Number parsing shared by our tools' command lines and description files.
#include <cstdint>
#include <string>

namespace qv::tools {

// Strict unsigned number: decimal or 0x-hexadecimal, no sign or blanks.
// False, with `value` unchanged, when `text` is not one or the number is
// above `max`.
[[nodiscard]] inline bool ParseUnsignedNumber(const std::string& text, uint64_t max,
                                              uint64_t& value) {
  size_t pos = 0;
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    pos = 2;
  }
  if (pos >= text.size()) return false;
  uint64_t result = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    if (digit > max || result > (max - digit) / base) return false;
    result = result * base + digit;
  }
  value = result;
  return true;
}

}  // namespace qv::tools
