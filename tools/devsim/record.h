#pragma once
// Reading the event file that the device tools append to (format in
// device_tool.h).
#include <cstdint>
#include <string>
#include <vector>

namespace qv::devsim {

struct Event {
  std::string kind;     // "command", "signal", "start", "killed", ...
  uint64_t micros = 0;  // CLOCK_MONOTONIC when the event was written
  int64_t pid = 0;
  std::string name;                 // tool or program
  std::vector<std::string> fields;  // arguments, or the signal number
};

// Parses one line (without its line feed). Returns false for a line that
// does not have the four leading fields; `event` is then unspecified.
[[nodiscard]] bool ParseEventLine(const std::string& line, Event& event);

// Reads every well-formed line of the file in order. Returns false when the
// file cannot be read; `events` then holds what was read before the error.
[[nodiscard]] bool ReadEventFile(const std::string& path, std::vector<Event>& events);

}  // namespace qv::devsim
