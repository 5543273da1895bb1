#pragma once
// What every flash tool does before its own work: record the invocation in
// the simulated device's report and honour a failure the test configured
// for it (the tool then exits with that status and touches nothing).
#include "tools/devsim/device_tool.h"

namespace qv::devsim::flash {

inline int RunFlashTool(const char* tool, int argc, char** argv, int (*run)(int, char**)) {
  qv::devsim::RecordInvocation(tool, argv);
  int status = 0;
  if (qv::devsim::ConfiguredFailure(tool, status)) return status;
  return run(argc, argv);
}

}  // namespace qv::devsim::flash
