/*
 * Splits an upgrade log into records and keeps the text of each, in log order; the overload
 * without arguments reads the log file first.
 */
#include "tests/support/upgrade_log.h"

#include <utility>

#include "tests/support/files.h"
#include "utils/tmp_paths.h"

namespace qv::testing {

std::vector<std::string> UpgradeLogTexts(const std::string& log) {
  std::vector<std::string> texts;
  for (LogRecord& record : UpgradeLogRecords(log)) texts.push_back(std::move(record.text));
  return texts;
}

std::vector<std::string> UpgradeLogTexts() {
  return UpgradeLogTexts(ReadWholeFile(qv::upgrader::utils::kUpgradeLogPath));
}

}  // namespace qv::testing
