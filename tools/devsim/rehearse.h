#pragma once
// devsim rehearse: one upgrade of a package on a simulated router, from the
// package to a summary of what the device did and what it left on the flash.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/devsim/options.h"

namespace qv::devsim {

struct RehearseOptions {
  std::string package;
  std::string from;  // "1.9" (when empty), "1.8.8.9" or an image directory
  bool haveFree = false;
  uint64_t freeBytes = 0;
  bool busybox = false;
  bool busyboxBoth = false;      // --busybox both: each cell with either shell
  unsigned jobs = 1;             // -j N: cells at once
  uint64_t powerCutRecords = 0;  // --power-cut-after-records N
  bool powerCuts = false;        // --power-cuts
  std::string keep;              // --keep DIR
  bool json = false;
  bool diff = false;           // --diff
  std::string upgrader;        // --upgrader PATH (default: this build's)
  std::string trust;           // --trust CA.pem
  std::string bootFrom;        // --boot-from STATE
  std::vector<KeyValue> puts;  // --put PATH=HOST
  unsigned timeoutSeconds = 30 * 60;
};

// Parses "devsim rehearse ..." (argv[1] is "rehearse"). kRun fills
// `options`; kHelp asks for the usage text; kError sets `error` to a
// one-line reason.
[[nodiscard]] ParseOutcome ParseRehearseCommandLine(int argc, char** argv, RehearseOptions& options,
                                                    std::string& error);

// The text printed by --help.
std::string RehearseUsageText();

// Runs the rehearsal and prints its summary. Returns 0 when the package was
// installed, 1 when the device refused it or the run failed, 2 for a
// package or directory that cannot be used, 125 when devsim could not run
// the device.
int Rehearse(const RehearseOptions& options);

// What a run's own upgrade-log records say about how it ended.
struct RunVerdict {
  std::string kind;    // "installed", "refused", "failed" or "unknown"
  std::string step;    // where it ended
  std::string reason;  // the record that says so
  bool validatorRan = false;
  bool validatorSucceeded = false;
  // The package signature as the device judged it: "none" (not checked:
  // the device holds no trust file), "verified" (by `signer`) or "refused"
  // (for `signatureReason`).
  std::string signature = "none";
  std::string signer;
  std::string signatureReason;
};

// This program's own path, for running devsim again.
std::string SelfExecutable();

// The work directory of a rehearsal: --keep DIR (made when missing, refused
// unless empty) or a new one named NAME.XXXXXX under $TMPDIR. Returns 0, or
// the exit status after saying why.
int MakeWorkDir(const std::string& keep, const char* name, std::string& work);

// The rows of a table as text: columns padded to their widest cell, two
// blanks between them; the first row is the heading.
std::string ColumnTable(const std::vector<std::vector<std::string>>& rows);

// `path` made absolute (and free of links) where it exists.
std::string AbsolutePath(const std::string& path);

// Reads the verdict from the texts (stamps removed) of the run's records.
RunVerdict JudgeRun(const std::vector<std::string>& records);

}  // namespace qv::devsim
