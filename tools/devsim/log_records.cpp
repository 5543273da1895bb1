/*
 * Splits an upgrade log into records by testing each line for a stamp; a line without one is
 * joined to the record before it.
 */
#include "tools/devsim/log_records.h"

namespace qv::devsim {

size_t UpgradeLogStampLength(std::string_view line) {
  auto digits = [line](size_t from, size_t count) {
    if (line.size() < from + count) return false;
    for (size_t i = from; i < from + count; ++i) {
      if (line[i] < '0' || line[i] > '9') return false;
    }
    return true;
  };
  // Tries seven date digits, then eight; " HH:MM:SS - " adds 12, so the result is 19 or 20. Each
  // digits() call also proves the line long enough for the compare after it, which would throw on
  // a position past the end.
  for (size_t date = 7; date <= 8; ++date) {
    if (digits(0, date) && line.compare(date, 1, " ") == 0 && digits(date + 1, 2) &&
        line.compare(date + 3, 1, ":") == 0 && digits(date + 4, 2) &&
        line.compare(date + 6, 1, ":") == 0 && digits(date + 7, 2) &&
        line.compare(date + 9, 3, " - ") == 0) {
      return date + 12;
    }
  }
  return 0;
}

std::vector<LogRecord> UpgradeLogRecords(std::string_view log) {
  std::vector<LogRecord> records;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string_view::npos) end = log.size();
    const std::string_view line = log.substr(start, end - start);
    const size_t stamp = UpgradeLogStampLength(line);
    if (stamp > 0 || records.empty()) {
      records.push_back({std::string(line.substr(0, stamp)), std::string(line.substr(stamp))});
    } else {
      records.back().text += '\n';
      records.back().text += line;
    }
    start = end + 1;
  }
  return records;
}

}  // namespace qv::devsim
