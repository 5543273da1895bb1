// main() of every flash tool program.
#include "tools/devsim/device_tool.h"
#include "tools/devsim/flash/flash_tool.h"

// Builds the tool the linked program names; when StartRun returns true, its status ends the run
// before RunTool.
int main(int argc, char** argv) {
  using qv::devsim::flash::FlashTool;
  FlashTool tool(qv::devsim::flash::kThisTool);
  int status = 0;
  if (qv::devsim::StartRun(tool.name(), argv, status)) return status;
  return qv::devsim::flash::RunTool(tool, argc, argv);
}
