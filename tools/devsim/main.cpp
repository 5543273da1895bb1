// devsim: runs a command inside a simulated router (see devsim --help).
#include <cerrno>
#include <cstdio>
#include <string>

#include <cstring>

#include <sys/stat.h>

#include "tools/devsim/device.h"
#include "tools/devsim/options.h"
#include "tools/devsim/rehearse.h"
#include "tools/devsim/report_text.h"
#include "tools/devsim/sys_util.h"

namespace {

const char kReportUsage[] =
    "usage: devsim report FILE | DIR\n"
    "\n"
    "Prints a saved run report (devsim run --report FILE) as text: how the run\n"
    "ended, the watchdog, and the stub commands, signals and system-log messages\n"
    "in the order they happened. Given the directory of a kept rehearsal\n"
    "(devsim rehearse --keep DIR), prints its summary.\n";

int ReportCommand(int argc, char** argv) {
  using namespace qv::devsim;
  if (argc == 3 && (std::strcmp(argv[2], "--help") == 0 || std::strcmp(argv[2], "-h") == 0)) {
    std::fputs(kReportUsage, stdout);
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "devsim report: give one report file (see devsim report --help)\n");
    return kExitUsage;
  }
  struct stat st {};
  if (::stat(argv[2], &st) == 0 && S_ISDIR(st.st_mode)) {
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
  std::string text, error;
  if (!RenderReportText(json, text, error)) {
    std::fprintf(stderr, "devsim report: %s: not a devsim report (%s)\n", argv[2], error.c_str());
    return 1;
  }
  std::fputs(text.c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv::devsim;
  if (argc >= 2 && std::strcmp(argv[1], "report") == 0) return ReportCommand(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "rehearse") == 0) {
    RehearseOptions rehearse;
    std::string error;
    switch (ParseRehearseCommandLine(argc, argv, rehearse, error)) {
      case ParseOutcome::kHelp:
      case ParseOutcome::kVersion:
        std::fputs(RehearseUsageText().c_str(), stdout);
        return 0;
      case ParseOutcome::kError:
        std::fprintf(stderr, "devsim rehearse: %s\n", error.c_str());
        return kExitUsage;
      case ParseOutcome::kRun:
        return Rehearse(rehearse);
    }
  }
  Options options;
  std::string error;
  switch (ParseCommandLine(argc, argv, options, error)) {
    case ParseOutcome::kHelp:
      std::fputs(UsageText().c_str(), stdout);
      return 0;
    case ParseOutcome::kVersion:
      std::printf("devsim %s\n", QV_PROJECT_VERSION);
      return 0;
    case ParseOutcome::kError:
      std::fprintf(stderr, "devsim: %s\n", error.c_str());
      return kExitUsage;
    case ParseOutcome::kRun:
      break;
  }
  RunOutcome outcome;
  const int status = RunDevice(options, outcome);
  if (outcome.kind == RunOutcome::Kind::kFailure) {
    std::fprintf(stderr, "devsim: %s\n", outcome.failure.c_str());
  } else if (outcome.kind == RunOutcome::Kind::kReset) {
    std::fprintf(stderr, "devsim: device reset (%s)\n", outcome.resetCause.c_str());
  } else if (outcome.kind == RunOutcome::Kind::kTimeout) {
    std::fprintf(stderr, "devsim: timed out after %u s; device stopped\n", options.timeoutSeconds);
  }
  if (!options.report.empty()) {
    if (!WriteFile(options.report, ReportJson(options, outcome, status), 0644, error)) {
      std::fprintf(stderr, "devsim: cannot write the report: %s\n", error.c_str());
      return status == 0 ? kExitFailure : status;
    }
  }
  return status;
}
