#pragma once
// The upgrade log: one time-stamped record per call, appended to the working
// copy at /tmp/upgrade_log. Nothing is kept open or buffered between calls, so
// every record is on disk when the call returns and goes to whatever file
// bears the working path at that moment.
#include <ctime>
#include <functional>
#include <string>

#include "utils/tmp_paths.h"

namespace qv::upgrader::utils {

// The working copy that every record is appended to is kUpgradeLogPath.
// Path of the log kept between runs (moved and copied by the run sequence).
inline constexpr const char* kKeptUpgradeLogPath = "/var/log/upgrade_log";

// Appends "YYYYM[M]D HH:MM:SS - text\n" to /tmp/upgrade_log (see
// FormatUpgradeLogStamp). Returns true when the whole record was taken by one
// write; false when the file could not be opened or the write was short.
// Callers ignore the result: a failed record is simply missing.
bool LogToUpgradeLog(const std::string& text);

// The stamp in front of every record: four-digit year, two-digit month,
// day without a leading zero, " HH:MM:SS - ". 5 March 2024 14:07:09 gives
// "2024035 14:07:09 - ".
std::string FormatUpgradeLogStamp(const std::tm& local);

// Host tools (udpack) that share the package reader must not write the
// device's log. A tool installs a sink that receives each record's text
// instead of the file; an empty function restores the file. The driver never
// installs one.
using UpgradeLogSink = std::function<void(const std::string& text)>;
void SetUpgradeLogSink(UpgradeLogSink sink);

}  // namespace qv::upgrader::utils
