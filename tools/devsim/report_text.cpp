/*
 * Turns a saved run report from JSON into text for people. RenderReportText parses and checks the
 * report, then adds lines to one string through Append: the outcome, the watchdog, and the events
 * in their stored order. While it walks the events it sets program starts and most SIGKILLs aside,
 * and prints them as summary lines after the list. The helpers above it turn single values into
 * words and keep no state.
 */
#include "tools/devsim/report_text.h"

#include <signal.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tools/common/json.h"

namespace qv::devsim {

namespace {

void Append(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats twice: the first vsnprintf only measures, the second writes into the grown string. The
// first call uses up its va_list, so the second needs the copy made beforehand. If formatting
// fails or gives nothing, the text stays as it was.
void Append(std::string& text, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n > 0) {
    const size_t at = text.size();
    // One byte more than the text needs, because vsnprintf also writes a terminating NUL; the
    // resize after it drops that byte. For "abc", n is 3 and the string grows by 4, then shrinks
    // by 1.
    text.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(&text[at], static_cast<size_t>(n) + 1, format, again);
    text.resize(at + static_cast<size_t>(n));
  }
  va_end(again);
}

// Names come from the number, not from the report's "signal_name". Signals outside this short list
// read like "signal 11".
std::string SignalName(int64_t signo) {
  switch (signo) {
    case SIGINT:
      return "SIGINT";
    case SIGKILL:
      return "SIGKILL";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signo);
  }
}

std::string Severity(int64_t priority) {
  static const char* const kNames[] = {"emerg",   "alert",  "crit", "err",
                                       "warning", "notice", "info", "debug"};
  // The mask keeps the index within the eight names whatever number the report holds: 13 gives 5,
  // "notice".
  return kNames[priority & 7];
}

std::string Outcome(const Json& report) {
  const Json& result = JsonAt(report, "/result");
  const std::string kind = JsonText(result, "/kind");
  if (kind == "exit")
    return "the command exited with status " + std::to_string(JsonInt(result, "/status"));
  if (kind == "signal") return "the command was ended by " + SignalName(JsonInt(result, "/signal"));
  if (kind == "reset") {
    if (JsonText(result, "/cause") == "watchdog") {
      return "the device was reset by the watchdog (countdown " +
             std::to_string(JsonInt(result, "/countdown_ms")) + " ms, reset " +
             std::to_string(JsonInt(result, "/after_ms")) + " ms after it was written)";
    }
    return "the device was reset by a power cut after " +
           std::to_string(JsonInt(result, "/records")) + " upgrade-log records";
  }
  // The kinds without a sentence of their own end up here: a timeout prints just "timeout", and a
  // failure adds its reason after a colon.
  return kind + (JsonText(result, "/reason").empty() ? "" : ": " + JsonText(result, "/reason"));
}

}  // namespace

bool RenderReportText(const std::string& json, std::string& text, std::string& error) {
  Json report;
  // The parse must come first, as the format number is read from its result. A parse error brings
  // its own message; a valid document with another format number gets the general one below.
  // Either way the caller's text is left untouched.
  if (!ParseJson(json, report, error) || JsonInt(report, "/devsim_report") != 1) {
    if (error.empty()) error = "unknown format";
    return false;
  }
  text.clear();
  Append(text, "outcome:  %s\n", Outcome(report).c_str());
  const Json& watchdog = JsonAt(report, "/watchdog");
  // The report holds nulls for the watchdog's values when it was never armed, so they are read
  // only under this test.
  if (JsonBool(watchdog, "/armed")) {
    Append(text, "watchdog: last value written %lld ms, %lld write(s)\n",
           static_cast<long long>(JsonInt(watchdog, "/last_value")),
           static_cast<long long>(JsonInt(watchdog, "/writes")));
  } else {
    Append(text, "watchdog: never armed\n");
  }

  // Fakes that started, in one line: the daemons are many and alike.
  std::vector<std::string> started;
  std::map<std::string, std::vector<std::string>> killedBy;
  Append(text, "events:\n");
  for (const Json& event : JsonItems(report, "/events")) {
    // Events of a kind not handled below are passed over without a line.
    const std::string kind = JsonText(event, "/kind");
    const long long at = static_cast<long long>(JsonInt(event, "/at_ms"));
    if (kind == "start") {
      started.push_back(JsonText(event, "/program"));
    } else if (kind == "command") {
      std::string line = JsonText(event, "/tool");
      for (const Json& arg : JsonItems(event, "/args")) line += " " + JsonText(arg);
      Append(text, "  %7lld ms  command  %s\n", at, line.c_str());
    } else if (kind == "signal") {
      const std::string name = SignalName(JsonInt(event, "/signal"));
      const std::string program = JsonText(event, "/program");
      // Each daemon's SIGKILL on its own line would bury the rest.
      if (name == "SIGKILL" && program.rfind("fake-", 0) != 0) {
        // Only SIGKILL gets here, so the map has at most one key. Programs whose names begin with
        // "fake-" keep their own line in the list.
        killedBy[name].push_back(program);
        continue;
      }
      Append(text, "  %7lld ms  signal   %s got %s\n", at, program.c_str(), name.c_str());
    } else if (kind == "syslog") {
      // Newlines at the end of the message are removed because the format adds its own; otherwise
      // blank lines would split the list.
      std::string message = JsonText(event, "/message");
      while (!message.empty() && message.back() == '\n') message.pop_back();
      Append(text, "  %7lld ms  syslog   %s: %s\n", at,
             Severity(JsonInt(event, "/priority")).c_str(), message.c_str());
    }
  }
  // Prints nothing when no kill was set aside.
  for (const auto& [signal, programs] : killedBy) {
    std::string list;
    for (const std::string& program : programs) list += " " + program;
    Append(text, "%s went to %zu daemons:%s\n", signal.c_str(), programs.size(), list.c_str());
  }
  std::string list;
  // Each name brings its own leading space, so with no starts the line simply ends at the colon.
  for (const std::string& program : started) list += " " + program;
  Append(text, "programs started by the device or the run:%s\n", list.c_str());
  return true;
}

}  // namespace qv::devsim
