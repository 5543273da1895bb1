#include "tools/devsim/rehearse_summary.h"

#include <algorithm>
#include <string>
#include <vector>

#include "tools/devsim/json_writer.h"

namespace qv::devsim {

namespace {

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

std::string ValidatorText(const Summary& s) {
  const RunVerdict& v = s.verdict;
  if (!v.validatorRan && Unfinished(s)) return "not known (the run was stopped before its end)";
  if (!v.validatorRan) return "not run";
  return v.validatorSucceeded ? "ran, exit status 0" : "ran, exit status not 0";
}

std::string SignatureText(const RunVerdict& v) {
  if (v.signature == "verified") return "verified by " + v.signer;
  if (v.signature == "refused") return "refused: " + v.signatureReason;
  return "none";
}

void Line(std::string& out, const std::string& text) { out += text + "\n"; }

void OptionalString(JsonWriter& w, const char* key, const std::string& value) {
  w.Key(key).StringOrNull(!value.empty(), value);
}

void OptionalInt(JsonWriter& w, const char* key, int64_t value) {
  w.Key(key);
  if (value < 0) {
    w.Null();
  } else {
    w.Int(value);
  }
}

}  // namespace

std::string SummaryText(const Summary& s) {
  std::string out;
  const std::string from = s.fromKind == "kept_state" ? "kept state " + s.fromValue
                           : s.fromKind == "release"  ? "release " + s.fromValue
                                                      : "image " + s.fromValue;
  Line(out, "rehearsal of " + s.package + " on a simulated router (" + from + ")");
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
  Line(out, "parked:    " + (parked.empty() ? std::string(" none") : parked));
  Line(out, "free space: " + std::to_string(s.freeBefore) + " bytes at boot, " +
                std::to_string(s.freeAfter) + " at the reset");
  Line(out, "upgrade log (the run's records, from the flash after the reset):");
  if (s.log.empty()) Line(out, "  (none)");
  for (const std::string& record : s.log) Line(out, "  " + record);
  Line(out, "flash (every change against the image, itemised as rsync -ani does):");
  if (s.flash.items.empty()) Line(out, "  no change");
  for (const FlashItem& item : s.flash.items) Line(out, "  " + FlashItemLine(item));
  for (const std::string& diff : s.flash.diffs) out += diff;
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

std::string SummaryJson(const Summary& s) {
  JsonWriter w;
  w.BeginObject();
  w.Key("devsim_rehearsal").Int(kRehearsalFormat);
  w.Key("package").String(s.package);
  w.Key("from").BeginObject();
  w.Key("kind").String(s.fromKind);
  w.Key(s.fromKind == "release" ? "release" : "path").String(s.fromValue);
  w.EndObject();
  w.Key("outcome").BeginObject();
  w.Key("kind").String(s.verdict.kind);
  w.Key("step").String(s.verdict.step);
  w.Key("reason").String(s.verdict.reason);
  w.EndObject();
  w.Key("signature").BeginObject();
  w.Key("state").String(s.verdict.signature);
  OptionalString(w, "signer", s.verdict.signer);
  OptionalString(w, "reason", s.verdict.signatureReason);
  w.EndObject();
  w.Key("validator").BeginObject();
  w.Key("ran");
  if (!s.verdict.validatorRan && Unfinished(s)) {
    w.Null();
  } else {
    w.Bool(s.verdict.validatorRan);
  }
  if (s.verdict.validatorRan) {
    w.Key("succeeded").Bool(s.verdict.validatorSucceeded);
  } else {
    w.Key("succeeded").Null();
  }
  w.EndObject();
  w.Key("reset").BeginObject();
  w.Key("run_end").String(s.end.kind);
  OptionalString(w, "by", s.end.kind == "reset" ? s.end.by : std::string());
  OptionalInt(w, "countdown_ms", s.end.kind == "reset" ? s.end.countdownMs : -1);
  OptionalString(w, "cut_after_record", s.end.kind == "reset" ? s.end.cutRecord : std::string());
  OptionalInt(w, "exit_status", s.end.kind == "exit" ? s.end.status : -1);
  OptionalInt(w, "signal", s.end.kind == "interrupted" ? s.end.signal : -1);
  OptionalInt(w, "timeout_s", s.end.kind == "timeout" ? static_cast<int64_t>(s.end.seconds) : -1);
  w.EndObject();
  w.Key("marker").Bool(s.marker);
  w.Key("parked").StringArray(s.parked);
  w.Key("free").BeginObject();
  w.Key("at_boot").Uint(s.freeBefore);
  w.Key("at_reset").Uint(s.freeAfter);
  w.EndObject();
  w.Key("log").StringArray(s.log);
  w.Key("kept_log").BeginObject();
  w.Key("records_before").Uint(s.recordsBefore);
  w.Key("earlier_records_kept").Bool(s.logBeforeKept);
  w.EndObject();
  w.Key("flash").BeginObject();
  w.Key("added").StringArray(s.flash.added);
  w.Key("changed").StringArray(s.flash.changed);
  w.Key("removed").StringArray(s.flash.removed);
  w.Key("items").BeginArray();
  for (const FlashItem& item : s.flash.items) {
    w.BeginObject();
    w.Key("change").String(item.code);
    w.Key("path").String(item.path);
    OptionalString(w, "target", item.target);
    w.EndObject();
  }
  w.EndArray();
  w.Key("diffs").StringArray(s.flash.diffs);
  w.EndObject();
  w.Key("output_tail").StringArray(s.outputTail);
  OptionalString(w, "kept", s.kept);
  w.EndObject();
  return w.Text() + "\n";
}

std::string ColumnTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const auto& row : rows) {
    if (width.size() < row.size()) width.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) out += std::string(width[i] - row[i].size() + 2, ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace qv::devsim
