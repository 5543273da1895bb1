#pragma once
// Runs a shell script in the simulated device and splits what it left into
// the parts these suites check: the script's output lines, the records of
// /tmp/upgrade_log (which lives in the device's RAM and is gone after the
// run) and the state of chosen paths at the end.
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/upgrade_log.h"
#include "tools/devsim/testing/devsim.h"

namespace qv::testing {

struct DeviceRun {
  // The whole run: devsim's report, and the output with the log and the
  // paths after the script's own lines.
  qv::devsim::testing::RunResult run;
  int exitStatus = -1;
  std::string errors;
  std::vector<std::string> output;  // the script's own lines
  std::string log;                  // /tmp/upgrade_log as the script left it
  // Texts of the upgrade-log records, stamps removed; a record whose text
  // holds line feeds keeps them.
  std::vector<std::string> records;
  size_t linesBeforeFirstRecord = 0;  // log lines that are not records
  // Each inspected path: "absent", "dir", "link TARGET" or "file SIZE".
  std::map<std::string, std::string> paths;
};

// The command line that runs a program of this build in the device (behind
// the target's emulator in a cross build), quoted for the shell.
inline std::string DeviceProgram(const std::string& program) {
  return qv::devsim::testing::TargetCommandLine(program);
}

inline DeviceRun RunScript(qv::devsim::testing::Device& device, const std::string& script,
                           const std::vector<std::string>& inspect = {}) {
  static const char kEpilogue[] =
      "\necho @@log\n"
      "cat /tmp/upgrade_log 2>/dev/null\n"
      "echo @@paths\n"
      "for p in \"$@\"; do\n"
      "  if [ -L \"$p\" ]; then s=\"link $(readlink \"$p\")\";\n"
      "  elif [ -d \"$p\" ]; then s=dir;\n"
      "  elif [ -f \"$p\" ]; then s=\"file $(stat -c %s \"$p\")\";\n"
      "  else s=absent; fi\n"
      "  printf '%s\\t%s\\n' \"$p\" \"$s\"\n"
      "done\n";
  std::vector<std::string> command = {"/bin/sh", "-c", script + kEpilogue, "sh"};
  command.insert(command.end(), inspect.begin(), inspect.end());
  DeviceRun run;
  run.run = device.Run(command);
  run.exitStatus = run.run.exitStatus;
  run.errors = run.run.errors;
  enum { kOutput, kLog, kPaths } part = kOutput;
  std::string& log = run.log;
  std::istringstream lines(run.run.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "@@log") {
      part = kLog;
    } else if (line == "@@paths") {
      part = kPaths;
    } else if (part == kOutput) {
      run.output.push_back(line);
    } else if (part == kLog) {
      log += line + "\n";
    } else {
      const size_t tab = line.find('\t');
      if (tab != std::string::npos) run.paths[line.substr(0, tab)] = line.substr(tab + 1);
    }
  }
  for (LogRecord& record : UpgradeLogRecords(log)) {
    if (record.stamp.empty()) {
      const auto feeds = std::count(record.text.begin(), record.text.end(), '\n');
      run.linesBeforeFirstRecord = 1 + static_cast<size_t>(feeds);
    } else {
      run.records.push_back(std::move(record.text));
    }
  }
  return run;
}

}  // namespace qv::testing
