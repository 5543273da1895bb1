#pragma once
// The upgrade log: one time-stamped record per call, appended to the working
// copy at /tmp/upgrade_log, and kept between runs at /var/log/upgrade_log.
//
// Outside an upgrade run (the library's other users, the test drivers) each
// record is appended to whatever bears the working path at that moment.
// An upgrade run instead holds its working copy by the descriptor it made at
// its start (BeginUpgradeLog) and never opens it by name again: /tmp is
// writable by everyone, so whatever bears the name later may be another
// user's. The kept log is append-only for the run: PutUpgradeLogBack adds
// the run's records after every byte it held, whatever /tmp held or lacked.
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "utils/run_paths.h"
#include "utils/tmp_paths.h"
#include "utils/unique_fd.h"

namespace qv::upgrader::utils {

// The working copy that every record is appended to is kUpgradeLogPath
// (utils/tmp_paths.h), the kept log kKeptUpgradeLogPath (utils/run_paths.h).

// Appends "YYYYM[M]D HH:MM:SS - text\n" (see FormatUpgradeLogStamp), the
// text's control characters escaped (EscapeControlCharacters in
// utils/log_text.h), to the working copy: in a run, through the descriptor
// BeginUpgradeLog made, or, where that copy has no room left, to the records
// that PutUpgradeLogBack adds after it; otherwise to /tmp/upgrade_log by
// name. Returns true when the whole record was taken (by one write, or kept
// for the put-back); false when it was lost. Callers ignore the result: a
// failed record is simply missing.
bool LogToUpgradeLog(const std::string& text);

// One record of several lines: each line is escaped as LogToUpgradeLog
// escapes a text, and the lines are joined by line feeds. The one way a
// record holds a line feed inside it, so that only the system's own layout
// can break a record into lines, never a text from outside.
bool LogLinesToUpgradeLog(const std::vector<std::string>& lines);

// The stamp in front of every record: four-digit year, two-digit month,
// day without a leading zero, " HH:MM:SS - ". 5 March 2024 14:07:09 gives
// "2024035 14:07:09 - ".
std::string FormatUpgradeLogStamp(const std::tm& local);

// Host tools (udpack) that share the package reader must not write the
// device's log. A tool installs a sink that receives each record's text
// (escaped as in the log) instead of the file; an empty function restores
// the file. The driver never installs one.
using UpgradeLogSink = std::function<void(const std::string& text)>;
void SetUpgradeLogSink(UpgradeLogSink sink);

// The start of a run. Opens the kept log only if it is a regular file, and
// without blocking (a FIFO there is passed over), and copies it into a new
// file of the run's own (created exclusively, never through a link), which
// is renamed to /tmp/upgrade_log and held open for the rest of the run.
// When /tmp has no room for the whole kept log, the working copy starts
// empty instead (the kept log is then not copied at all); when no file can
// be made there, the run's records are kept in memory for the put-back.
void BeginUpgradeLog();

// True outside a run, and in a run while /tmp/upgrade_log names the working
// copy the run holds. The clean-up cuts the log by its name only then.
[[nodiscard]] bool WorkingUpgradeLogAtItsPath();

// The clean-up cut the working copy to its last lines by writing them to a
// file of its own (`cut`, open for reading and appending) and renaming that
// over /tmp/upgrade_log. If the name now holds that very file, it becomes
// the working copy, and the put-back replaces the kept log with it: the cut
// is meant to shorten the kept log. Otherwise nothing changes. Outside a run
// nothing happens either.
void TakeCutUpgradeLog(UniqueFd cut);

// Copies the descriptor's file (from its start) over the kept log without
// ever leaving it shorter than it was: DuplicateFile's way, handed in by the
// run (the copy lives with the file helpers).
using KeptLogReplacer = bool (*)(int sourceFd, const std::string& destination);

// The end of a run: adds to the kept log (opened without blocking, only as
// a regular file, created 0666 under the umask when missing) what the run
// appended to its working copy after the copied kept log, and then the
// records kept in memory. The kept log's earlier bytes are never touched: a
// write the flash cannot take whole is cut back to the last whole record,
// and "Unable to move upgrade_log back to /var/log/" is added instead when it
// fits. When the working copy no longer begins with the bytes copied into it
// (something wrote it from the start), the kept log stays as it was and
// gains "Working copy /tmp/upgrade_log lost, kept log left as it was". After
// the clean-up's cut, the cut copy replaces the kept log through `replace`.
// Then the working copy's name is removed, if it still names the run's copy.
// True when the run's records were added; false otherwise, and outside a
// run.
bool PutUpgradeLogBack(KeptLogReplacer replace);

}  // namespace qv::upgrader::utils
