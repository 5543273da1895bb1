#pragma once
// One run of the simulated router: set-up, the command, supervision
// (watchdog, power cut, timeout) and tear-down.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/devsim/options.h"
#include "tools/devsim/record.h"

namespace qv::devsim {

struct ProcessInfo {
  int64_t pid = 0;
  std::string name;     // /proc/PID/comm
  std::string cmdline;  // arguments joined by blanks
};

struct RunOutcome {
  enum class Kind { kExit, kSignal, kReset, kTimeout, kInterrupted, kFailure };
  Kind kind = Kind::kFailure;
  int status = 0;  // kExit: exit status; kSignal, kInterrupted: signal number
  std::string failure;

  // kReset
  std::string resetCause;  // "watchdog" or "power-cut"
  uint64_t resetAtMicros = 0;
  uint64_t powerCutRecords = 0;
  std::string logAtCut;

  // The watchdog word as the device wrote it.
  bool watchdogArmed = false;
  uint32_t watchdogLastValue = 0;
  uint64_t watchdogWrittenAtMicros = 0;
  uint64_t watchdogWrites = 0;
  uint32_t watchdogRemainingMs = 0;

  uint64_t bootMicros = 0;
  uint64_t endMicros = 0;
  uint64_t flashBytes = 0;
  uint64_t freeAtBoot = 0;
  uint64_t freeAtEnd = 0;
  std::vector<Event> events;  // the record, with system-log messages merged in
  std::vector<Event> syslog;  // system-log messages as received
  std::vector<ProcessInfo> processes;
};

// Sets up the device, runs options.command in it and tears it down again.
// The device tools come from options.toolsDir, or else from beside the
// running devsim (found through /proc/self/exe). Returns devsim's exit
// status; `outcome` says what happened.
int RunDevice(const Options& options, RunOutcome& outcome);

// The JSON report of a run.
std::string ReportJson(const Options& options, const RunOutcome& outcome, int exitStatus);

// One datagram sent to the device's /dev/log, as an event of kind "syslog":
// name is the sender's identity, fields are the priority (facility * 8 +
// severity, decimal) and the message without the C library's time stamp.
Event ParseSyslogDatagram(const std::string& datagram, uint64_t micros);

// Slots `received` (sorted by time) into `recorded` without reordering the
// record.
std::vector<Event> MergeByTime(const std::vector<Event>& recorded,
                               const std::vector<Event>& received);

// Counts the upgrade-log records in `text`: lines beginning with a record
// stamp (see log_records.h).
uint64_t CountLogRecords(const std::string& text);

}  // namespace qv::devsim
