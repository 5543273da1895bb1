/*
 * Turns the event file back into Event values. ReadEventFile takes it line by line and drops a
 * line that ParseEventLine rejects, such as one cut short, without failing the read.
 * ParseEventLine splits at raw tabs first and unescapes each text afterwards, so an escaped tab or
 * line feed stays inside its field.
 */
#include "tools/devsim/record.h"
#include "tools/devsim/sys_util.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace qv::devsim {

namespace {

std::string Unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      // Covers the escaped backslash: two in the file become one.
      default:
        out += text[i];
    }
  }
  return out;
}

}  // namespace

bool ParseEventLine(const std::string& line, Event& event) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    parts.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  if (parts.size() < 4 || parts[0].empty()) return false;
  uint64_t micros = 0;
  uint64_t pid = 0;
  // Both numbers are checked before `event` is touched.
  if (!ParseUnsignedDecimal(parts[1], micros) || !ParseUnsignedDecimal(parts[2], pid)) return false;
  event.kind = parts[0];
  event.micros = micros;
  event.pid = static_cast<int64_t>(pid);
  event.name = Unescape(parts[3]);
  event.fields.clear();
  for (size_t i = 4; i < parts.size(); ++i) event.fields.push_back(Unescape(parts[i]));
  return true;
}

bool ReadEventFile(const std::string& path, std::vector<Event>& events) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    Event event;
    if (ParseEventLine(line, event)) events.push_back(std::move(event));
  }
  return !in.bad();
}

}  // namespace qv::devsim
