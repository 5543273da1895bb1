// devsim run [OPTIONS] -- COMMAND: the command as root in a simulated router.
#include <cstdio>
#include <string>

#include "tools/devsim/commands.h"
#include "tools/devsim/device.h"
#include "tools/devsim/options.h"
#include "tools/devsim/sys_util.h"

namespace qv::devsim {

// Parses the options, runs the device, says on stderr how it ended if that was unusual, and saves
// the report if one was asked for. The return value is the status from RunDevice unless saving the
// report fails.
int RunCommand(int argc, char** argv) {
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
      // The only outcome that goes on to start a device; the others have returned by now.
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
  // Written for every kind of end, a failure included, so the report can explain a run that went
  // wrong.
  if (!options.report.empty()) {
    if (!WriteFile(options.report, ReportJson(options, outcome, status), 0644, error)) {
      std::fprintf(stderr, "devsim: cannot write the report: %s\n", error.c_str());
      // The run's own nonzero status wins over the write error: 3 stays 3, while 0 becomes
      // kExitFailure so that a lost report doesn't pass for success.
      return status == 0 ? kExitFailure : status;
    }
  }
  return status;
}

}  // namespace qv::devsim
