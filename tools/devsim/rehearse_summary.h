#pragma once
// The summary of one rehearsal: what it holds, and its text and JSON forms
// (printed, kept beside the flash with --keep, read back by devsim report).
#include <cstdint>
#include <string>
#include <vector>

#include "tools/devsim/flash_diff.h"
#include "tools/devsim/rehearse.h"

namespace qv::devsim {

// The version of the summary's JSON form.
inline constexpr int kRehearsalFormat = 2;

// How the device ended the run, from devsim run's report.
struct RunEnd {
  std::string kind;          // "reset", "exit", "timeout", "interrupted", ...
  std::string by;            // for a reset: "watchdog" or "power_cut"
  int64_t countdownMs = -1;  // the watchdog's countdown, for a watchdog reset
  int64_t status = -1;       // for "exit": the upgrader's exit status
  int64_t signal = -1;       // for "interrupted": the signal
  uint64_t seconds = 0;      // for "timeout": the limit
  std::string cutRecord;     // for a power cut: the record it came right after
};

struct Summary {
  std::string package;
  std::string fromKind;   // "release", "image" or "kept_state"
  std::string fromValue;  // the release, or the directory
  RunVerdict verdict;
  // How the validator ended, as the upgrader's system() saw it (a raw wait
  // status), when devsim saw it end.
  bool validatorEnded = false;
  int validatorStatus = 0;
  RunEnd end;
  std::vector<std::string> log;
  size_t recordsBefore = 0;   // in the kept log at boot
  bool logBeforeKept = true;  // the kept log still begins with those records
  bool marker = false;
  std::vector<std::string> parked;
  uint64_t freeBefore = 0;
  uint64_t freeAfter = 0;
  FlashChanges flash;
  std::string kept;
  std::vector<std::string> outputTail;  // last lines the run printed, for a failure
};

std::string SummaryText(const Summary& s);
std::string SummaryJson(const Summary& s);

}  // namespace qv::devsim
