#pragma once
// Reading the upgrade log back: the one place that knows what a record's
// stamp looks like ("YYYYMMDD HH:MM:SS - ", the day in one or two digits)
// and where a record ends. devsim counts records with it to cut the power,
// a rehearsal judges a run by its records, and the suites compare records
// through it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv::devsim {

// Length of the record stamp that `line` begins with, or 0 when it begins
// with none.
size_t UpgradeLogStampLength(std::string_view line);

struct LogRecord {
  std::string stamp;  // empty for the lines before the first stamp
  std::string text;   // the record's text; a text with line feeds keeps them
};

// The records of `log` in order. A record runs from a stamped line to the
// next stamped line, so texts with line feeds (a text that ends in one, a
// two-line figure) read back whole. Lines before the first stamp, if any,
// form one record without a stamp.
std::vector<LogRecord> UpgradeLogRecords(std::string_view log);

}  // namespace qv::devsim
