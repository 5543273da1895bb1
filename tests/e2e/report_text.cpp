// Prints a devsim report (devsim run --report FILE) as text for people: how
// the run ended, the watchdog, and the stub commands, signals and system-log
// messages in the order they happened. Used by the upgrade rehearsal
// (tools/demo.sh).
//
//   devsim_report_text REPORT.json
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tools/devsim/testing/json.h"

namespace {

using qv::devsim::testing::Json;

// Numbers without a case keep their value, so 11 gives "signal 11". main compares the result with
// "SIGKILL", so that spelling must stay the same in both places.
std::string SignalName(int64_t signo) {
  switch (signo) {
    case SIGINT: return "SIGINT";
    case SIGKILL: return "SIGKILL";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signo);
  }
}

std::string Severity(int64_t priority) {
  static const char* const kNames[] = {"emerg", "alert", "crit", "err",
                                       "warning", "notice", "info", "debug"};
  // A syslog priority is facility * 8 + severity, and the mask keeps the severity: 30 & 7 = 6
  // gives "info". The mask also bounds the index to the eight names, whose order must follow the
  // severity numbers.
  return kNames[priority & 7];
}

std::string Outcome(const Json& report) {
  const Json& result = report["result"];
  const std::string& kind = result["kind"].AsString();
  if (kind == "exit") return "the command exited with status " + std::to_string(result["status"].AsInt());
  if (kind == "signal") return "the command was ended by " + SignalName(result["signal"].AsInt());
  if (kind == "reset") {
    if (result["cause"].AsString() == "watchdog") {
      return "the device was reset by the watchdog (countdown " +
             std::to_string(result["countdown_ms"].AsInt()) + " ms, reset " +
             std::to_string(result["after_ms"].AsInt()) + " ms after it was written)";
    }
    // Reached for a reset with any cause other than "watchdog".
    return "the device was reset by a power cut after " +
           std::to_string(result["records"].AsInt()) + " upgrade-log records";
  }
  // Other kinds are printed by their own name, with ": " and the reason added only when there is
  // one.
  return kind + (result["reason"].AsString().empty() ? "" : ": " + result["reason"].AsString());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
    // Asking for help is a success, on stdout with status 0; a wrong number of arguments is a
    // usage error, on stderr with status 2.
    std::fprintf(argc == 2 ? stdout : stderr, "usage: devsim_report_text REPORT.json\n"
                 "Prints a devsim report as text: outcome, watchdog, events in order.\n");
    return argc == 2 ? 0 : 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "devsim_report_text: %s: cannot open: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  Json report;
  std::string error;
  // The format number is looked at only once parsing has succeeded. If it is not 1, the error text
  // is still empty, and the message says "unknown format" instead.
  if (!Json::Parse(text.str(), report, error) || report["devsim_report"].AsInt() != 1) {
    std::fprintf(stderr, "devsim_report_text: %s: not a devsim report (%s)\n", argv[1],
                 error.empty() ? "unknown format" : error.c_str());
    return 1;
  }

  std::printf("outcome:  %s\n", Outcome(report).c_str());
  const Json& watchdog = report["watchdog"];
  if (watchdog["armed"].AsBool()) {
    std::printf("watchdog: last value written %lld ms, %lld write(s)\n",
                static_cast<long long>(watchdog["last_value"].AsInt()),
                static_cast<long long>(watchdog["writes"].AsInt()));
  } else {
    std::printf("watchdog: never armed\n");
  }

  // Fakes that started, in one line: the daemons are many and alike.
  std::vector<std::string> started;
  // Filled during the event loop and printed after it, so these kills appear without their times.
  std::map<std::string, std::vector<std::string>> killedBy;
  std::printf("events:\n");
  for (const Json& event : report["events"].Items()) {
    // Events of a kind not handled below are left out of the output without a message.
    const std::string& kind = event["kind"].AsString();
    const long long at = static_cast<long long>(event["at_ms"].AsInt());
    if (kind == "start") {
      started.push_back(event["program"].AsString());
    } else if (kind == "command") {
      std::string line = event["tool"].AsString();
      // Arguments are joined by single spaces without quoting, so one that contains a space looks
      // like two.
      for (const Json& arg : event["args"].Items()) line += " " + arg.AsString();
      std::printf("  %7lld ms  command  %s\n", at, line.c_str());
    } else if (kind == "signal") {
      const std::string name = SignalName(event["signal"].AsInt());
      const std::string& program = event["program"].AsString();
      // Each daemon's SIGKILL on its own line would bury the rest.
      if (name == "SIGKILL" && program.rfind("fake-", 0) != 0) {
        // rfind from position 0 can match only at the start, which makes it a prefix test: a
        // SIGKILL to a program named "fake-..." keeps its own timed line, and the others are
        // gathered here. A program killed twice is listed twice.
        killedBy[name].push_back(program);
        continue;
      }
      std::printf("  %7lld ms  signal   %s got %s\n", at, program.c_str(), name.c_str());
    } else if (kind == "syslog") {
      // A copy, because trailing newlines are stripped from it; left in, they would break the
      // one-line-per-event layout.
      std::string message = event["message"].AsString();
      while (!message.empty() && message.back() == '\n') message.pop_back();
      std::printf("  %7lld ms  syslog   %s: %s\n", at, Severity(event["priority"].AsInt()).c_str(),
                  message.c_str());
    }
  }
  // Prints nothing when no kill was gathered.
  for (const auto& [signal, programs] : killedBy) {
    std::string list;
    for (const std::string& program : programs) list += " " + program;
    std::printf("%s went to %zu daemons:%s\n", signal.c_str(), programs.size(), list.c_str());
  }
  std::string list;
  // Names follow the order of the start events, and a program started again appears again.
  for (const std::string& program : started) list += " " + program;
  std::printf("programs started by the device or the run:%s\n", list.c_str());
  return 0;
}
