/*
 * Turns package fields into text for the terminal and into file names. Entry text is cut at its
 * first NUL by TrimmedAtNul, then either quoted through Escaped for display or reduced to a narrow
 * character set by EntryFileName, whose result the manifest check also uses to look entries up.
 */
#include "tools/udpack/output.h"

#include <cstdio>

namespace qv::udpack {

std::string Escaped(const std::string& text) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up compare as large values and print as two hex digits: 0x1B
  // becomes \x1b, 0xE9 becomes \xe9.
  for (unsigned char c : text) {
    if (c == 0) {
      out += "\\0";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Hex(const unsigned char* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

// Without a NUL, find returns npos and substr keeps the whole text.
std::string TrimmedAtNul(const std::string& text) { return text.substr(0, text.find('\0')); }

std::string HumanSize(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // Stops at the last unit, so larger values stay in TiB. For 22020096 bytes, 21504 KiB is divided
  // once more and prints as "21.0 MiB".
  while (value >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string EntryRole(size_t index) {
  if (index == 3) return "validator";
  if (index == 4) return "database";
  return "";
}

std::string EntryRoleText(size_t index, const std::string& entryText) {
  const std::string role = EntryRole(index);
  const std::string text = TrimmedAtNul(entryText);
  const std::string quoted = text.empty() ? "(no text)" : "\"" + Escaped(text) + "\"";
  return role.empty() ? quoted : role + " " + quoted;
}

std::string EntryFileName(size_t index, const std::string& entryText) {
  std::string name = std::to_string(index);
  const std::string text = TrimmedAtNul(entryText);
  if (text.empty()) return name;
  name += '-';
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '+' || c == '-';
    // A dot is kept only when the character before it in the result is not a dot: entry 2 with
    // text "a..b" becomes "2-a._b".
    if (plain || (c == '.' && name.back() != '.')) {
      name += static_cast<char>(c);
    } else {
      name += '_';
    }
  }
  return name;
}

}  // namespace qv::udpack
