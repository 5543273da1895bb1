/*
 * Turns a finished run into the JSON report that devsim run saves. ReportJson is the only entry
 * point: it reads the options and a filled RunOutcome, changes neither, and returns the whole
 * document as indented text. Events does the hardest part, making one list out of what the fakes
 * and the device's init recorded, so that a signal told by both appears once. Times are given
 * relative to the boot stamp in the outcome, and text that came from the device goes through
 * JsonBytes. RenderReportText reads the keys and kind names back, so the two have to change
 * together.
 */
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include "tools/common/json.h"
#include "tools/devsim/device.h"
#include "tools/devsim/sys_util.h"

namespace qv::devsim {

namespace {

// Milliseconds from boot; events stamped before boot (none should be) give 0.
uint64_t SinceBoot(uint64_t micros, uint64_t boot) {
  // The stamps are unsigned, so the comparison must come before the subtraction, which would
  // otherwise wrap to a huge number. The division truncates: 1999 microseconds after boot is 1 ms.
  return micros > boot ? (micros - boot) / 1000 : 0;
}

// Both the fakes' own "signal" events and init's "killed" events are built here, so a reader of
// the report sees one shape whichever of them told it.
Json SignalEvent(uint64_t atMs, int64_t pid, const std::string& program, int signo) {
  Json e;
  e["kind"] = "signal";
  e["at_ms"] = atMs;
  e["pid"] = pid;
  e["program"] = JsonBytes(program);
  e["signal"] = signo;
  e["signal_name"] = SignalName(signo);
  return e;
}

// The names devsim's fakes run under in the device (a daemon's fake runs
// under the daemon's name).
bool IsFakeName(const Options& options, const std::string& name) {
  // These names are fixed, while the daemons' fakes take their names from the options, hence the
  // second search below. Both compare whole names.
  for (const char* fake : {"service-manager", "fake-watchdog", "fake-led", "fake-daemon"}) {
    if (name == fake) return true;
  }
  return std::find(options.daemons.begin(), options.daemons.end(), name) != options.daemons.end();
}

Json Events(const Options& options, const RunOutcome& o) {
  // A fake announces itself with a "start" event and records the signals it
  // receives, all but SIGKILL, which init's "killed" event tells. A fake that
  // a signal ended before its start (the signal came between its exec and
  // its start) recorded nothing: init's event, named by the process's
  // command name, is all there is.
  std::map<int64_t, std::string> fakes;
  // The entries keep the order of o.events; nothing is sorted here.
  Json events = Json::array();
  for (const Event& e : o.events) {
    const uint64_t atMs = SinceBoot(e.micros, o.bootMicros);
    Json event;
    // A command a fake tool ran, or a program the device started.
    const auto ran = [&](const char* nameKey) {
      // Captures the loop's event by reference, so it has to run before the push_back at the end
      // moves that event away.
      event["kind"] = e.kind;
      event["at_ms"] = atMs;
      event["pid"] = e.pid;
      event[nameKey] = JsonBytes(e.name);
      event["args"] = JsonBytesArray(e.fields);
    };
    if (e.kind == "command") {
      ran("tool");
    } else if (e.kind == "signal") {
      const int signo = e.fields.empty() ? 0 : std::atoi(e.fields[0].c_str());
      event = SignalEvent(atMs, e.pid, e.name, signo);
    } else if (e.kind == "start") {
      // Remembered by pid so that a later "killed" event can be matched to the name the fake
      // announced. A second start under the same pid replaces the name.
      fakes[e.pid] = e.name;
      ran("program");
    } else if (e.kind == "killed") {
      // A "killed" event without a field counts as SIGKILL, whereas a "signal" event without one
      // gives 0.
      const int signo = e.fields.empty() ? SIGKILL : std::atoi(e.fields[0].c_str());
      auto it = fakes.find(e.pid);
      if (it != fakes.end()) {
        const std::string program = it->second;
        // The process is gone, so its pid is forgotten: a later process given the same number must
        // not be taken for this fake. The name is copied out first because erasing invalidates the
        // iterator.
        fakes.erase(it);
        // For a fake that started, SIGTERM is dropped here because its own "signal" event is
        // already in the list, while SIGKILL goes on and is added.
        if (signo != SIGKILL) continue;  // the fake recorded it
        event = SignalEvent(atMs, e.pid, program, signo);
      } else if (IsFakeName(options, e.name)) {
        event = SignalEvent(atMs, e.pid, e.name, signo);
      } else {
        // The end of a process that is neither a started fake nor named like one leaves no entry
        // in the report.
        continue;
      }
    } else if (e.kind == "syslog" && e.fields.size() == 2) {
      static const char* const kLevels[] = {"emerg",   "alert",  "crit", "err",
                                            "warning", "notice", "info", "debug"};
      // The low three bits are the severity and the rest is the facility: 13 gives 13 & 7 = 5,
      // "notice", and 13 >> 3 = 1. The mask also keeps the index inside the eight names.
      const int priority = std::atoi(e.fields[0].c_str());
      event["kind"] = "syslog";
      event["at_ms"] = atMs;
      event["priority"] = priority;
      event["level"] = kLevels[priority & 7];
      event["facility"] = priority >> 3;
      event["ident"] = JsonBytes(e.name);
      event["message"] = JsonBytes(e.fields[1]);
    } else {
      // Kinds added by other device tools pass through as they are.
      event["kind"] = JsonBytes(e.kind);
      event["at_ms"] = atMs;
      event["pid"] = e.pid;
      event["name"] = JsonBytes(e.name);
      event["fields"] = JsonBytesArray(e.fields);
    }
    events.push_back(std::move(event));
  }
  return events;
}

const char* KindName(RunOutcome::Kind kind) {
  switch (kind) {
    case RunOutcome::Kind::kExit:
      return "exit";
    case RunOutcome::Kind::kSignal:
      return "signal";
    case RunOutcome::Kind::kReset:
      return "reset";
    case RunOutcome::Kind::kTimeout:
      return "timeout";
    case RunOutcome::Kind::kInterrupted:
      return "interrupted";
    case RunOutcome::Kind::kFailure:
      return "failure";
  }
  // Reached only for a value outside the enumerators. With no default in the switch, a compiler
  // can warn when a new kind is left out.
  return "failure";
}

}  // namespace

std::string ReportJson(const Options& options, const RunOutcome& o, int exitStatus) {
  Json report;
  // The format number. RenderReportText refuses a report in which it is not 1.
  report["devsim_report"] = 1;
  report["command"] = JsonBytesArray(options.command);
  // The status the caller passes in, kept apart from the result below, whose "status" and "signal"
  // come from the outcome itself.
  report["exit_status"] = exitStatus;

  Json result;
  result["kind"] = KindName(o.kind);
  // Each kind adds only the keys that mean something for it, so a reader must look at "kind"
  // before the others.
  switch (o.kind) {
    case RunOutcome::Kind::kExit:
      result["status"] = o.status;
      break;
    case RunOutcome::Kind::kSignal:
    case RunOutcome::Kind::kInterrupted:
      result["signal"] = o.status;
      result["signal_name"] = SignalName(o.status);
      break;
    case RunOutcome::Kind::kReset:
      result["cause"] = JsonBytes(o.resetCause);
      result["at_ms"] = SinceBoot(o.resetAtMicros, o.bootMicros);
      if (o.resetCause == "watchdog") {
        result["countdown_ms"] = o.watchdogLastValue;
        // The time from the last write of the watchdog word to the reset, which with a fast reset
        // is 0 because both carry the same stamp. The comparison guards the unsigned subtraction.
        result["after_ms"] = o.resetAtMicros > o.watchdogWrittenAtMicros
                                 ? (o.resetAtMicros - o.watchdogWrittenAtMicros) / 1000
                                 : 0;
      } else {
        // Any cause other than "watchdog" is reported as a power cut, with the log as it stood at
        // that moment.
        result["records"] = o.powerCutRecords;
        result["log"] = JsonBytes(o.logAtCut);
      }
      break;
    case RunOutcome::Kind::kTimeout:
      result["seconds"] = options.timeoutSeconds;
      break;
    case RunOutcome::Kind::kFailure:
      result["reason"] = JsonBytes(o.failure);
      break;
  }
  report["result"] = std::move(result);

  Json watchdog;
  watchdog["armed"] = o.watchdogArmed;
  watchdog["writes"] = o.watchdogWrites;
  // Null when the watchdog was never armed, so that it can't be mistaken for a written value of 0.
  // The next two keys follow the same rule.
  watchdog["last_value"] = o.watchdogArmed ? Json(o.watchdogLastValue) : Json();
  watchdog["written_at_ms"] =
      o.watchdogArmed ? Json(SinceBoot(o.watchdogWrittenAtMicros, o.bootMicros)) : Json();
  watchdog["remaining_ms"] = o.watchdogArmed ? Json(o.watchdogRemainingMs) : Json();
  report["watchdog"] = std::move(watchdog);

  report["events"] = Events(options, o);

  Json processes = Json::array();
  // The supervisor takes this list before it kills init, so it shows what was running at the end.
  // After a failed start-up it is empty.
  for (const ProcessInfo& p : o.processes) {
    Json process;
    process["pid"] = p.pid;
    process["name"] = JsonBytes(p.name);
    process["cmdline"] = JsonBytes(p.cmdline);
    processes.push_back(std::move(process));
  }
  report["processes"] = std::move(processes);

  Json flash;
  flash["image_bytes"] = o.flashBytes;
  flash["block_size"] = kFlashBlockSize;
  flash["free_at_boot"] = o.freeAtBoot;
  flash["free_at_end"] = o.freeAtEnd;
  report["flash"] = std::move(flash);

  report["duration_ms"] = o.endMicros > o.bootMicros ? (o.endMicros - o.bootMicros) / 1000 : 0;
  return qv::tools::IndentedJson(report);
}

}  // namespace qv::devsim
