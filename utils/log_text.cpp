/*
 * Formats a system log message in full, escapes its control characters and hands the result to
 * syslog as an argument, so a percent sign in it is not interpreted again.
 */
#include "utils/log_text.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace qv::upgrader::utils {

std::string EscapeControlCharacters(const std::string& text) {
  // Only one final line feed is spared: of two, the first becomes "\x0a".
  const size_t end = !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
  std::string escaped;
  escaped.reserve(text.size());
  for (size_t i = 0; i < end; ++i) {
    // Where char is signed, a byte such as 0xC3 would otherwise be negative and count as below
    // 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      static const char kHex[] = "0123456789abcdef";
      escaped += "\\x";
      escaped += kHex[c >> 4];
      escaped += kHex[c & 0xF];
    } else {
      escaped += static_cast<char>(c);
    }
  }
  if (end != text.size()) escaped += '\n';
  return escaped;
}

void SystemLog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return;
  }
  std::vector<char> message(static_cast<size_t>(length) + 1);
  std::vsnprintf(message.data(), message.size(), format, again);
  va_end(again);
  ::syslog(
      priority, "%s",
      EscapeControlCharacters(std::string(message.data(), static_cast<size_t>(length))).c_str());
}

}  // namespace qv::upgrader::utils
