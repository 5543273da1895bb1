#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "tools/devsim/device.h"
#include "tools/devsim/json_writer.h"

namespace qv::devsim {

namespace {

// Milliseconds from boot; events stamped before boot (none should be) give 0.
uint64_t SinceBoot(uint64_t micros, uint64_t boot) { return micros > boot ? (micros - boot) / 1000 : 0; }

std::string SignalName(int signo) {
  const char* abbrev = sigabbrev_np(signo);
  return abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(signo);
}

void WriteSignal(JsonWriter& w, uint64_t atMs, int64_t pid, const std::string& program, int signo) {
  w.BeginObject();
  w.Key("kind").String("signal");
  w.Key("at_ms").Uint(atMs);
  w.Key("pid").Int(pid);
  w.Key("program").String(program);
  w.Key("signal").Int(signo);
  w.Key("signal_name").String(SignalName(signo));
  w.EndObject();
}

void WriteEvents(JsonWriter& w, const RunOutcome& o) {
  // A fake announces itself with a "start" event; init's "killed" events
  // count only for those (SIGKILL is the one signal they cannot record).
  std::map<int64_t, std::string> fakes;
  w.BeginArray();
  for (const Event& e : o.events) {
    const uint64_t atMs = SinceBoot(e.micros, o.bootMicros);
    if (e.kind == "command") {
      w.BeginObject();
      w.Key("kind").String("command");
      w.Key("at_ms").Uint(atMs);
      w.Key("pid").Int(e.pid);
      w.Key("tool").String(e.name);
      w.Key("args").StringArray(e.fields);
      w.EndObject();
    } else if (e.kind == "signal") {
      const int signo = e.fields.empty() ? 0 : std::atoi(e.fields[0].c_str());
      WriteSignal(w, atMs, e.pid, e.name, signo);
    } else if (e.kind == "start") {
      fakes[e.pid] = e.name;
      w.BeginObject();
      w.Key("kind").String("start");
      w.Key("at_ms").Uint(atMs);
      w.Key("pid").Int(e.pid);
      w.Key("program").String(e.name);
      w.Key("args").StringArray(e.fields);
      w.EndObject();
    } else if (e.kind == "killed") {
      auto it = fakes.find(e.pid);
      if (it == fakes.end()) continue;
      WriteSignal(w, atMs, e.pid, it->second, SIGKILL);
      fakes.erase(it);
    } else if (e.kind == "syslog" && e.fields.size() == 2) {
      static const char* const kLevels[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
      const int priority = std::atoi(e.fields[0].c_str());
      w.BeginObject();
      w.Key("kind").String("syslog");
      w.Key("at_ms").Uint(atMs);
      w.Key("priority").Int(priority);
      w.Key("level").String(kLevels[priority & 7]);
      w.Key("facility").Int(priority >> 3);
      w.Key("ident").String(e.name);
      w.Key("message").String(e.fields[1]);
      w.EndObject();
    } else {
      // Kinds added by other device tools pass through as they are.
      w.BeginObject();
      w.Key("kind").String(e.kind);
      w.Key("at_ms").Uint(atMs);
      w.Key("pid").Int(e.pid);
      w.Key("name").String(e.name);
      w.Key("fields").StringArray(e.fields);
      w.EndObject();
    }
  }
  w.EndArray();
}

const char* KindName(RunOutcome::Kind kind) {
  switch (kind) {
    case RunOutcome::Kind::kExit: return "exit";
    case RunOutcome::Kind::kSignal: return "signal";
    case RunOutcome::Kind::kReset: return "reset";
    case RunOutcome::Kind::kTimeout: return "timeout";
    case RunOutcome::Kind::kInterrupted: return "interrupted";
    case RunOutcome::Kind::kFailure: return "failure";
  }
  return "failure";
}

}  // namespace

std::string ReportJson(const Options& options, const RunOutcome& o, int exitStatus) {
  JsonWriter w;
  w.BeginObject();
  w.Key("devsim_report").Int(1);
  w.Key("command").StringArray(options.command);
  w.Key("exit_status").Int(exitStatus);

  w.Key("result").BeginObject();
  w.Key("kind").String(KindName(o.kind));
  switch (o.kind) {
    case RunOutcome::Kind::kExit: w.Key("status").Int(o.status); break;
    case RunOutcome::Kind::kSignal:
    case RunOutcome::Kind::kInterrupted:
      w.Key("signal").Int(o.status);
      w.Key("signal_name").String(SignalName(o.status));
      break;
    case RunOutcome::Kind::kReset:
      w.Key("cause").String(o.resetCause);
      w.Key("at_ms").Uint(SinceBoot(o.resetAtMicros, o.bootMicros));
      if (o.resetCause == "watchdog") {
        w.Key("countdown_ms").Uint(o.watchdogLastValue);
        w.Key("after_ms").Uint(o.resetAtMicros > o.watchdogWrittenAtMicros
                                   ? (o.resetAtMicros - o.watchdogWrittenAtMicros) / 1000
                                   : 0);
      } else {
        w.Key("records").Uint(o.powerCutRecords);
        w.Key("log").String(o.logAtCut);
      }
      break;
    case RunOutcome::Kind::kTimeout: w.Key("seconds").Uint(options.timeoutSeconds); break;
    case RunOutcome::Kind::kFailure: w.Key("reason").String(o.failure); break;
  }
  w.EndObject();

  w.Key("watchdog").BeginObject();
  w.Key("armed").Bool(o.watchdogArmed);
  w.Key("writes").Uint(o.watchdogWrites);
  if (o.watchdogArmed) {
    w.Key("last_value").Uint(o.watchdogLastValue);
    w.Key("written_at_ms").Uint(SinceBoot(o.watchdogWrittenAtMicros, o.bootMicros));
    w.Key("remaining_ms").Uint(o.watchdogRemainingMs);
  } else {
    w.Key("last_value").Null();
    w.Key("written_at_ms").Null();
    w.Key("remaining_ms").Null();
  }
  w.EndObject();

  w.Key("events");
  WriteEvents(w, o);

  w.Key("processes").BeginArray();
  for (const ProcessInfo& p : o.processes) {
    w.BeginObject();
    w.Key("pid").Int(p.pid);
    w.Key("name").String(p.name);
    w.Key("cmdline").String(p.cmdline);
    w.EndObject();
  }
  w.EndArray();

  w.Key("flash").BeginObject();
  w.Key("image_bytes").Uint(o.flashBytes);
  w.Key("block_size").Uint(kFlashBlockSize);
  w.Key("free_at_boot").Uint(o.freeAtBoot);
  w.Key("free_at_end").Uint(o.freeAtEnd);
  w.EndObject();

  w.Key("duration_ms").Uint(o.endMicros > o.bootMicros ? (o.endMicros - o.bootMicros) / 1000 : 0);
  w.EndObject();
  return w.Text();
}

}  // namespace qv::devsim
