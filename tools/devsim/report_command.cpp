// devsim report FILE | DIR: a saved run report as text, or a kept rehearsal's
// summary.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/devsim/commands.h"
#include "tools/devsim/exit_status.h"
#include "tools/devsim/report_text.h"
#include "tools/devsim/sys_util.h"

namespace qv::devsim {

namespace {

const char kReportUsage[] =
    "usage: devsim report FILE | DIR\n"
    "\n"
    "Prints a saved run report (devsim run --report FILE) as text: how the run\n"
    "ended, the watchdog, and the stub commands, signals and system-log messages\n"
    "in the order they happened. Given the directory of a kept rehearsal\n"
    "(devsim rehearse --keep DIR), prints its summary.\n";

}  // namespace

// Returns 0 once something was printed, kExitUsage for a wrong number of arguments, and 1 when the
// file can't be read or isn't a report. Error messages go to stderr, so stdout carries only the
// text asked for.
int ReportCommand(int argc, char** argv) {
  // The arguments still include the program and the word "report", so the operand is argv[2] and a
  // correct call has exactly three.
  if (argc == 3 && (std::strcmp(argv[2], "--help") == 0 || std::strcmp(argv[2], "-h") == 0)) {
    std::fputs(kReportUsage, stdout);
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "devsim report: give one report file (see devsim report --help)\n");
    return kExitUsage;
  }
  struct stat st {};
  // A path that stat can't find is not reported here: it falls through to ReadFile below, whose
  // failure prints the message.
  if (::stat(argv[2], &st) == 0 && S_ISDIR(st.st_mode)) {
    // A kept rehearsal already holds its summary as text, so it is printed as it stands, without
    // parsing.
    const std::string summary = std::string(argv[2]) + "/summary.txt";
    std::string text;
    if (!ReadFile(summary, text)) {
      std::fprintf(stderr, "devsim report: %s: %s (not a rehearsal kept with --keep)\n",
                   summary.c_str(), std::strerror(errno));
      return 1;
    }
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  std::string json;
  if (!ReadFile(argv[2], json)) {
    std::fprintf(stderr, "devsim report: %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  // Rendered in full before anything is printed, so a file that is refused leaves stdout empty.
  std::string text, error;
  if (!RenderReportText(json, text, error)) {
    std::fprintf(stderr, "devsim report: %s: not a devsim report (%s)\n", argv[2], error.c_str());
    return 1;
  }
  std::fputs(text.c_str(), stdout);
  return 0;
}

}  // namespace qv::devsim
