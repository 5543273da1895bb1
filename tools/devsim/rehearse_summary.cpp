/*
 * Turns the finished Summary of one rehearsal into a text report for people and a JSON object for
 * programs, and lays out rows of cells as a plain table. Both reports read the same Summary
 * without changing it and share the helpers that interpret the validator's wait status. In both,
 * the verdict is asked first and the wait status only fills in how a failed validator ended. The
 * text puts what is not known into words, while the JSON writes null, so a change to one report
 * usually needs its counterpart in the other.
 */
#include "tools/devsim/rehearse_summary.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tools/common/json.h"
#include "tools/devsim/sys_util.h"

namespace qv::devsim {

namespace {

// The order matters: the watchdog reset is tested first, and each other reset is then described as
// a power cut with its record. A run that exits with 3 gives "none: the upgrader returned 3
// without a reset". A kind not listed here is printed by its bare name.
std::string ResetText(const RunEnd& e) {
  if (e.kind == "reset" && e.by == "watchdog") {
    return "by the watchdog (countdown " + std::to_string(e.countdownMs) + " ms)";
  }
  if (e.kind == "reset") return "by a power cut right after \"" + e.cutRecord + "\"";
  if (e.kind == "exit") {
    return "none: the upgrader returned " + std::to_string(e.status) + " without a reset";
  }
  if (e.kind == "timeout") {
    return "none: no reset within " + std::to_string(e.seconds) + " s (--timeout); device stopped";
  }
  if (e.kind == "interrupted") return "none: the rehearsal was interrupted";
  return "none: " + e.kind;
}

// A run stopped before its end put no log back on the flash: whether the
// validator ran is not known then.
bool Unfinished(const Summary& s) { return s.end.kind == "timeout" || s.end.kind == "interrupted"; }

// A failed validator whose end devsim saw: by an exit or by a signal.
bool ValidatorExited(const Summary& s) { return s.validatorEnded && WIFEXITED(s.validatorStatus); }
// As above, validatorEnded has to be tested first: the wait macros would decode a status nobody
// filled in, and a 0 there reads as a normal exit with 0.
bool ValidatorSignalled(const Summary& s) {
  return s.validatorEnded && WIFSIGNALED(s.validatorStatus);
}

// Goes from the verdict to the wait status, so a success in the verdict is reported as exit status
// 0 without a look at the status word. For a failure the word decides: on Linux 768 (3 times 256)
// reads as exit status 3, and 9 as signal 9.
std::string ValidatorText(const Summary& s) {
  const RunVerdict& v = s.verdict;
  if (!v.validatorRan && Unfinished(s)) return "not known (the run was stopped before its end)";
  if (!v.validatorRan) return "not run";
  if (v.validatorSucceeded) return "ran, exit status 0";
  if (ValidatorExited(s))
    return "ran, exit status " + std::to_string(WEXITSTATUS(s.validatorStatus));
  if (ValidatorSignalled(s)) {
    const int signo = WTERMSIG(s.validatorStatus);
    return "ran, ended by signal " + std::to_string(signo) + " (" + SignalName(signo) + ")";
  }
  return "ran, exit status not 0 (its end was not seen)";
}

// Any state other than the two named here reads as "none", which is also the value a verdict
// starts with.
std::string SignatureText(const RunVerdict& v) {
  if (v.signature == "verified") return "verified by " + v.signer;
  if (v.signature == "refused") return "refused: " + v.signatureReason;
  return "none";
}

// Adds the line end itself, so callers pass text without one.
void Line(std::string& out, const std::string& text) { out += text + "\n"; }

// A string, or null when it is empty.
Json OptionalString(const std::string& value) { return value.empty() ? Json() : JsonBytes(value); }

// A count, or null when it is negative (not known or not for this run).
Json OptionalInt(int64_t value) { return value < 0 ? Json() : Json(value); }

}  // namespace

// The labels are padded to 12 characters so that the values line up; a new label has to keep to
// that width.
std::string SummaryText(const Summary& s) {
  std::string out;
  const std::string from = s.fromKind == "kept_state" ? "kept state " + s.fromValue
                           : s.fromKind == "release"  ? "release " + s.fromValue
                                                      : "image " + s.fromValue;
  Line(out, "rehearsal of " + s.package + " on a simulated router (" + from + ")");
  // Step and reason are each left out when empty. Kind "failed", step "copy" and reason "no space"
  // give "outcome:    failed at copy: no space"; without a step it is "failed: no space".
  std::string outcome = "outcome:    " + s.verdict.kind;
  if (!s.verdict.step.empty()) outcome += " at " + s.verdict.step;
  if (!s.verdict.reason.empty()) outcome += ": " + s.verdict.reason;
  Line(out, outcome);
  Line(out, "signature:  " + SignatureText(s.verdict));
  Line(out, "validator:  " + ValidatorText(s));
  Line(out, "reset:      " + ResetText(s.end));
  Line(out, std::string("marker:     /etc/upgrade_started ") +
                (s.marker ? "left (the device will see an unfinished upgrade)" : "absent"));
  std::string parked;
  for (const std::string& p : s.parked) parked += " " + p;
  // Each name was added with a blank in front, so this label is 11 characters, one shorter than
  // the others, and "none" brings its own blank.
  Line(out, "parked:    " + (parked.empty() ? std::string(" none") : parked));
  Line(out, "free space: " + std::to_string(s.freeBefore) + " bytes at boot, " +
                std::to_string(s.freeAfter) + " at the reset");
  Line(out, "upgrade log (the run's records, from the flash after the reset):");
  if (s.log.empty()) Line(out, "  (none)");
  for (const std::string& record : s.log) Line(out, "  " + record);
  Line(out, "flash (every change against the image, itemised as rsync -ani does):");
  if (s.flash.items.empty()) Line(out, "  no change");
  for (const FlashItem& item : s.flash.items) Line(out, "  " + FlashItemLine(item));
  // Added without Line and without an indent, so each diff has to carry its own line ends.
  for (const std::string& diff : s.flash.diffs) out += diff;
  // Left out altogether when there is nothing to show, whereas an empty log or an unchanged flash
  // is stated in words.
  if (!s.outputTail.empty()) {
    Line(out, "last lines the run printed (the validator's standard error among them):");
    for (const std::string& l : s.outputTail) Line(out, "  " + l);
  }
  if (!s.kept.empty()) {
    Line(out,
         "kept in " + s.kept +
             ": state/flash.img, report.json, upgrade_log, run.log, summary.txt, summary.json");
  }
  return out;
}

// A value that is not known or does not apply is written as null and its key stays, so a reader
// can count on the keys. The exception is "from", whose second key depends on its kind.
std::string SummaryJson(const Summary& s) {
  Json out;
  out["devsim_rehearsal"] = kRehearsalFormat;
  out["package"] = JsonBytes(s.package);
  // Each nested object is filled through its reference before the next member is added to `out`.
  // Keep that order: in some JSON containers a later insertion makes earlier references invalid.
  Json& from = out["from"];
  from["kind"] = s.fromKind;
  // A kept state and an image directory both go under "path"; only a release has the key
  // "release".
  from[s.fromKind == "release" ? "release" : "path"] = JsonBytes(s.fromValue);
  Json& outcome = out["outcome"];
  outcome["kind"] = JsonBytes(s.verdict.kind);
  outcome["step"] = JsonBytes(s.verdict.step);
  outcome["reason"] = JsonBytes(s.verdict.reason);
  Json& signature = out["signature"];
  signature["state"] = JsonBytes(s.verdict.signature);
  signature["signer"] = OptionalString(s.verdict.signer);
  signature["reason"] = OptionalString(s.verdict.signatureReason);
  Json& validator = out["validator"];
  validator["ran"] =
      !s.verdict.validatorRan && Unfinished(s) ? Json() : Json(s.verdict.validatorRan);
  // Null, not false, when the validator did not run, so false always means that it ran and failed.
  validator["succeeded"] = s.verdict.validatorRan ? Json(s.verdict.validatorSucceeded) : Json();
  // Only an exit with 0 counts as success; a failure's end, when seen.
  const bool succeeded = s.verdict.validatorRan && s.verdict.validatorSucceeded;
  // An exit with 3 gives exit_status 3 and a null signal; an end by signal 9 gives a null
  // exit_status and signal 9. Both are null for a failure whose end was not seen.
  validator["exit_status"] = succeeded            ? Json(0)
                             : ValidatorExited(s) ? Json(WEXITSTATUS(s.validatorStatus))
                                                  : Json();
  const bool signalled = !succeeded && ValidatorSignalled(s);
  validator["signal"] = signalled ? Json(WTERMSIG(s.validatorStatus)) : Json();
  validator["signal_name"] = signalled ? Json(SignalName(WTERMSIG(s.validatorStatus))) : Json();
  validator["end_seen"] = s.verdict.validatorRan ? Json(s.validatorEnded) : Json();
  Json& reset = out["reset"];
  // Each field below belongs to one kind of end. The others are given an empty string or -1, which
  // the helpers turn into null: a timeout after 1800 seconds leaves only run_end and timeout_s
  // set.
  const bool wasReset = s.end.kind == "reset";
  reset["run_end"] = JsonBytes(s.end.kind);
  reset["by"] = OptionalString(wasReset ? s.end.by : std::string());
  reset["countdown_ms"] = OptionalInt(wasReset ? s.end.countdownMs : -1);
  reset["cut_after_record"] = OptionalString(wasReset ? s.end.cutRecord : std::string());
  reset["exit_status"] = OptionalInt(s.end.kind == "exit" ? s.end.status : -1);
  reset["signal"] = OptionalInt(s.end.kind == "interrupted" ? s.end.signal : -1);
  // The cast keeps both arms signed. With an unsigned `seconds`, the -1 would become a large
  // positive number and be printed in place of null.
  reset["timeout_s"] =
      OptionalInt(s.end.kind == "timeout" ? static_cast<int64_t>(s.end.seconds) : -1);
  out["marker"] = s.marker;
  out["parked"] = JsonBytesArray(s.parked);
  Json& free = out["free"];
  free["at_boot"] = s.freeBefore;
  free["at_reset"] = s.freeAfter;
  out["log"] = JsonBytesArray(s.log);
  Json& keptLog = out["kept_log"];
  keptLog["records_before"] = s.recordsBefore;
  keptLog["earlier_records_kept"] = s.logBeforeKept;
  Json& flash = out["flash"];
  flash["added"] = JsonBytesArray(s.flash.added);
  flash["changed"] = JsonBytesArray(s.flash.changed);
  flash["removed"] = JsonBytesArray(s.flash.removed);
  // Made an array at once, so that a flash without changes gives [] and not null.
  Json& items = flash["items"] = Json::array();
  for (const FlashItem& item : s.flash.items) {
    Json entry;
    entry["change"] = JsonBytes(item.code);
    entry["path"] = JsonBytes(item.path);
    entry["target"] = OptionalString(item.target);
    items.push_back(std::move(entry));
  }
  flash["diffs"] = JsonBytesArray(s.flash.diffs);
  out["output_tail"] = JsonBytesArray(s.outputTail);
  out["kept"] = OptionalString(s.kept);
  return IndentedJson(out) + "\n";
}

// Works in two passes, since a cell can be padded only when the widest of its column is known.
// Under the heading "origin" (6) the cell "1.9" gets 6 - 3 + 2 = 5 blanks.
std::string ColumnTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const auto& row : rows) {
    // Rows may differ in length: the widths grow to the longest row, and a short row simply ends
    // early.
    if (width.size() < row.size()) width.resize(row.size(), 0);
    // Sizes are in bytes, so columns line up for ASCII text; a character of several bytes counts
    // more than once.
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      // The last cell of a row gets no padding, which avoids trailing blanks. The subtraction
      // cannot wrap, because the first pass measured this same cell.
      if (i + 1 < row.size()) out += std::string(width[i] - row[i].size() + 2, ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace qv::devsim
