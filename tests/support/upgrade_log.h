#pragma once
// The upgrade log as the suites compare it: the texts of its records, time
// stamps cut off. Record bounds and stamps are devsim's (one reader for the
// simulated device, its rehearsals and these suites).
#include <string>
#include <vector>

#include "tools/devsim/log_records.h"

namespace qv::testing {

using qv::devsim::LogRecord;
using qv::devsim::UpgradeLogRecords;
using qv::devsim::UpgradeLogStampLength;

// Texts of the records in `log`, stamps removed; a text with line feeds
// reads back whole. Lines before the first stamp, if any, come first as one
// text.
std::vector<std::string> UpgradeLogTexts(const std::string& log);

// The same of /tmp/upgrade_log, the working log of a test process with a
// private /tmp (no file reads as no records).
std::vector<std::string> UpgradeLogTexts();

}  // namespace qv::testing
